#pragma once

// The folder the program lists, with a final slash: defined by a one-line source the build
// generates for each program from its TAGREPORT_MUSIC_FOLDER setting.
extern const char musicFolder[];
