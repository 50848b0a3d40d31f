#pragma once

// Everything the tests use to run the programs and look at what they did, in small headers.

#include "folders.h"  // files and folders the tests make, read and remove
#include "linkage.h"  // what a binary asks the loader for
#include "runner.h"   // run(): a program without a shell (on a pipe or a terminal too)
#include "trace.h"    // runs under strace, and their system calls
