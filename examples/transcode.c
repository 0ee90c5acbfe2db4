/*
 * A minimal host: transcodes IN into OUT (H.264 640x360 at 25 fps, AAC stereo 44.1 kHz)
 * through the public interface and follows the job through its callbacks.
 *
 *   transcode_example IN OUT
 *
 * The callbacks run on a library thread; they hand the end of the job to the main thread
 * through a mutex and a condition variable.
 */
#include <stdio.h>
#include <threads.h>

#include <tessara2.h>

static mtx_t lock;
static cnd_t ended;
static int done = 0;
static int completed = 0;

static void on_state(int state, int sub_state, int user_data) {
    (void)user_data;
    if (state != TESSARA_STATE_IDLE || sub_state < TESSARA_SUBSTATE_COMPLETED) return;
    mtx_lock(&lock);
    done = 1;
    completed = sub_state == TESSARA_SUBSTATE_COMPLETED;
    cnd_signal(&ended);
    mtx_unlock(&lock);
}

static void on_finish(int finished, int user_data) {
    printf("transcoder %d: finish %d\n", user_data, finished);
}

static void on_error(int error_no, const char* text, int user_data) {
    fprintf(stderr, "transcoder %d: error %d %s\n", user_data, error_no, text);
}

static void on_progress(float percent, int user_data) {
    printf("transcoder %d: %.1f%%\n", user_data, (double)percent);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    TranscodeConfig config = {0};
    config.inputPath = argv[1];
    config.outputPath = argv[2];
    config.video = 1;
    config.audio = 1;
    config.mode = TESSARA_MODE_TRANSCODE;
    const VideoConfig video = {TESSARA_FORMAT_H264, 640, 360, 1000000, 25.0f};
    const AudioConfig audio = {TESSARA_FORMAT_AAC, 2, 44100, 128000};

    mtx_init(&lock, mtx_plain);
    cnd_init(&ended);
    const int handle = Transcoder_create();
    Transcoder_setCommonCallback(handle, on_state, on_finish, on_error, on_progress, handle);
    const int result = Transcoder_start(handle, &config, &video, &audio);
    if (result != 0) {
        fprintf(stderr, "Transcoder_start refused the job: %d\n", result);
        Transcoder_destroy(handle);
        return 1;
    }
    mtx_lock(&lock);
    while (!done) cnd_wait(&ended, &lock);
    mtx_unlock(&lock);
    Transcoder_destroy(handle);
    cnd_destroy(&ended);
    mtx_destroy(&lock);
    printf("%s\n", completed ? "completed" : "failed");
    return completed ? 0 : 1;
}
