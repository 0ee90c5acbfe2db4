/* A host built against the installed header and library only. */
#include <stdio.h>

#include <tessara2.h>

int main(int argc, char** argv) {
    MediaInfoRecord info;
    if (argc < 2 || MediaInfo_getInfo(argv[1], &info) != 0) return 1;
    printf("%dx%d %d\n", info.width, info.height, info.videoCodec);
    return 0;
}
