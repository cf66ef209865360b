#pragma once

namespace kestrune::FFmpegLogging {

// libav's messages reach the program's output only from warnings up. Below
// that are the encoders' statistics (libx264 writes about ten lines per
// stream when it closes) and their set-up notes, which tell the owner nothing.
// libav keeps this level for the whole process: the program's entry calls it
// once, at start-up, before any encoder opens.
void showWarningsAndErrorsOnly();

}  // namespace kestrune::FFmpegLogging
