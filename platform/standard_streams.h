#pragma once

// A program's standard output and standard error are part of its answer: a listing, a usage
// text or a message that they did not take whole must not end as success. watchStandardStreams,
// run once as the program starts, makes every write there count:
// - a standard descriptor the program was started without (`>&-`) is taken by /dev/null, opened
//   for the other direction: a write there still fails (EBADF), and no file or socket the
//   program opens later gets its number and, with it, the listing;
// - standard output (stdio's and std::cout's) goes through a stream that keeps the reason of its
//   first failed write, which stdio forgets together with the block it could not write, and
//   takes nothing after it, so that what the output holds is a whole beginning;
// - as the program ends by exit() or a return from main, once its objects of static storage are
//   gone, what stdio still holds is written, and a write to either stream that failed is said on
//   standard error (where that still works) and ends the program with exit status 1, or with its
//   own when that is a failure already.
// A reader that went away (EPIPE, or a pipe with no reader left) ended the output as it chose:
// that is no failure, and nothing is said. SIGPIPE is ignored for that, so that such a write
// fails with EPIPE instead of ending the program (`| head` under `set -o pipefail` would see
// status 141); a program that writes much checks std::cout or isOutputEnded() and stops there.
//
// watchStandardStreams belongs to the main thread before any other thread starts;
// isOutputEnded and failedOutputStatus may be called from any thread.

#include <string_view>

namespace platform {

// Sets the watch up for the program `program` (the name its messages start with). Once only.
void watchStandardStreams(std::string_view program);

// Whether standard output takes nothing more: a write to it failed, or the reader of its pipe
// (a pager the user quit, `| head`) went away. A program that works long between writes asks,
// so that it ends when its reader does.
bool isOutputEnded();

// For a program that stops at a write to standard output that failed, or where isOutputEnded
// said so: its exit status, 0 when the reader went away, else 1. The check at the end says why.
int failedOutputStatus();

}  // namespace platform
