// What the library and FFmpeg will do with a job's records, asked before the job starts: the
// library's largest picture, the sizes its encoders take, the settings it replaces, and the
// codecs a container holds. The library's rules come from its own code (the command links
// its static archive for these), so that the command never restates them.
#pragma once

#include <tessara2.h>

#include <string>
#include <vector>

namespace cli {

// The largest picture the library writes; it reduces larger sizes on each side alone.
int libraryMaxWidth();
int libraryMaxHeight();

// The picture size that the library's encoder of `formatCode` opens with, asked for
// `width` x `height` (rounded down to even where the codec's pictures have half-size chroma).
void encodableSize(int formatCode, int mode, const std::string& extension, int& width,
                   int& height);

// One line for each setting of the records that the library replaces or brings into range
// (a container's default codec or size, a sample rate or bit rate the encoder takes), as
// "the flv container takes ...". Empty when it takes the records as they are.
std::vector<std::string> replacedSettings(const TranscodeConfig& config, const VideoConfig& video,
                                          const AudioConfig& audio);

// Whether the library knows the format code (TESSARA_FORMAT_*).
bool knownFormat(int formatCode);

// Whether FFmpeg writes files of this extension (lower case, without the dot).
bool knownContainer(const std::string& extension);
// Whether the container of `extension` can hold the codec of `formatCode`: 1 yes, 0 no, -1
// when FFmpeg cannot tell.
int containerHolds(const std::string& extension, int formatCode);

// The same for the codec of a codec code (MediaInfoRecord's codec fields), as a copy writes
// it; `name` is set to the codec's name.
int containerHoldsCodec(const std::string& extension, int codecCode, std::string& name);

}  // namespace cli
