/*
 * Remembers main's argument vector and finds the writable bytes of its trailing arguments when
 * they match a given list.
 */
#include "runtime/base/process_args.h"

#include <cstring>

namespace rt {

namespace {
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

void SetProcessArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}

std::vector<std::span<char>> ProcessArgumentsEndingWith(const std::vector<std::string>& tail) {
  std::vector<std::span<char>> out;
  // Equal sizes are refused too, which keeps argv[0] out: with argc 3, at most two arguments can
  // match.
  if (g_argv == nullptr || tail.empty() || tail.size() >= static_cast<size_t>(g_argc)) return out;
  const size_t first = static_cast<size_t>(g_argc) - tail.size();
  for (size_t i = 0; i < tail.size(); i++) {
    char* arg = g_argv[first + i];
    const size_t len = std::strlen(arg);
    if (tail[i] != std::string_view(arg, len)) return {};
    out.emplace_back(arg, len);
  }
  return out;
}

}  // namespace rt
