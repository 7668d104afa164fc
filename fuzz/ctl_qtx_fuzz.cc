// libFuzzer target: arbitrary bytes through orvctl's template compiler. The
// first input byte picks the target language (Zig, Rust, Go); the rest is
// a source file, compiled whole (imports stripped, markup blocks found,
// lexed, parsed and generated, routes inserted) and also parsed as one
// markup block by itself, so the lexer and parser see the bytes directly.
// Mistakes in the markup are diagnostics; only crashes, undefined
// behaviour and leaks count.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ctl/src/qtx/compiler.h"
#include "ctl/src/qtx/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto target = static_cast<qtx::compiler::Target>(data[0] % 3);
  const std::string_view src(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)qtx::compiler::Compiler(src, "fuzz.qtx", target).compile();
  qtx::parser::Parser parser(src, "fuzz.qtx");
  (void)parser.parseRoot();
  (void)parser.hasErrors();
  return 0;
}
