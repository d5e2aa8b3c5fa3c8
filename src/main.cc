#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"

// jemalloc reads this at start: heap profiling is built in but inactive until
// the server turns it on, so the count mode pays nothing for it.
extern "C" {
__attribute__((used)) const char* malloc_conf = "prof:true,prof_active:false";
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(wordtally::run(args));
}
