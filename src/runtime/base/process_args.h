// The process's own argument strings, which the kernel shows to every local
// user in /proc/PID/cmdline (and so in ps) for the life of the process. main
// records them here; a part of the program that has copied a secret out of
// them can then overwrite it in place.
//
// Thread safety: SetProcessArguments runs once in main before any other
// thread starts; the memory ProcessArgumentsEndingWith gives is then used by
// one thread, the one that parses the options.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace rt {

// Records main's argument vector.
void SetProcessArguments(int argc, char** argv);

// The writable bytes (without their terminating NULs) of the process's last
// tail.size() arguments, in order, when the process has that many besides its
// name and they equal tail byte for byte; empty otherwise (nothing recorded,
// or tail is not where the process's arguments end). Overwriting them changes
// what /proc/PID/cmdline shows; their length must stay.
std::vector<std::span<char>> ProcessArgumentsEndingWith(const std::vector<std::string>& tail);

}  // namespace rt
