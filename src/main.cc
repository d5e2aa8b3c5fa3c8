#include <cstdio>

int main() {
  std::fputs("usage: wordtally (--text 'text' | --batch 'text|text' [--append text] [--drop-first] [--lookup ID | --list-ids] | --file path | --stdin) [--input-json] [--json] [--max-words N]\n", stderr);
  return 2;
}
