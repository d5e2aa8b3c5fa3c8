#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "runtime/base/process_args.h"

int main(int argc, char** argv) {
  // serve masks secrets of its options here once it has copied them.
  rt::SetProcessArguments(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(wordtally::run(args));
}
