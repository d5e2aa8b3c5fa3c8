// Throughput of the JSON reader and the text decoders on documents near the
// 65536-byte input limit.
#include <benchmark/benchmark.h>

#include <string>

#include "json_text.h"
#include "runtime/base/io.h"
#include "runtime/text/json_reader.h"

namespace {

// A create request whose text fills the limit: mostly ASCII words with some
// multi-byte letters and escapes.
std::string TextDocument() {
  std::string text;
  while (text.size() < 65000) text += "lorem ipsum dolor sit amet h\xC3\xA9llo w\xC3\xB6rld \\n \\u00e9 ";
  return "{\"text\":\"" + text + "\"}";
}

// A text of plain ASCII words: no escapes, nothing to validate.
std::string AsciiDocument() {
  std::string text;
  while (text.size() < 65000) text += "lorem ipsum dolor sit amet ";
  return "{\"text\":\"" + text + "\"}";
}

// Many small members, numbers and nesting.
std::string StructuredDocument() {
  std::string doc = "[";
  while (doc.size() < 65000)
    doc += R"({"id":12345,"ratio":-0.125e-3,"ok":true,"tags":["a","bc",null],"name":"x y"},)";
  doc += "{}]";
  return doc;
}

void BM_ReaderText(benchmark::State& state) {
  std::string doc = TextDocument();
  rt::text::JsonHandler ignore;
  for (auto _ : state) {
    rt::text::JsonReader r(ignore);
    benchmark::DoNotOptimize(r.Feed(doc));
    benchmark::DoNotOptimize(r.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderText);

void BM_ReaderAscii(benchmark::State& state) {
  std::string doc = AsciiDocument();
  rt::text::JsonHandler ignore;
  for (auto _ : state) {
    rt::text::JsonReader r(ignore);
    benchmark::DoNotOptimize(r.Feed(doc));
    benchmark::DoNotOptimize(r.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderAscii);

void BM_ReaderStructured(benchmark::State& state) {
  std::string doc = StructuredDocument();
  rt::text::JsonHandler ignore;
  for (auto _ : state) {
    rt::text::JsonReader r(ignore);
    benchmark::DoNotOptimize(r.Feed(doc));
    benchmark::DoNotOptimize(r.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderStructured);

void BM_DecodeTextDocument(benchmark::State& state) {
  std::string doc = TextDocument();
  for (auto _ : state) benchmark::DoNotOptimize(wordtally::decodeTextDocument(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeTextDocument);

void BM_DecodeTextBody(benchmark::State& state) {
  std::string doc = TextDocument();
  for (auto _ : state) {
    rt::StringReader body(doc);
    benchmark::DoNotOptimize(wordtally::decodeTextBody(body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeTextBody);

}  // namespace
