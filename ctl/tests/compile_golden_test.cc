// Single-file compiles through the orvctl binary, compared byte for byte
// with golden files: the generated text (headers, "// #line" directives,
// preamble), the diagnostics and the markers all go to standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctl/tests/run_util.h"

namespace ctl_test {
namespace {

struct GoldenCase {
  std::string source;             // file under golden/compile
  std::vector<std::string> extra;  // further arguments
  std::string golden;             // expected standard error
};

class CompileGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CompileGolden, MatchesGolden) {
  const GoldenCase& c = GetParam();
  TempDir dir;
  std::filesystem::copy_file(goldenPath("compile/" + c.source), dir / c.source);
  std::vector<std::string> args{c.source};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  RunResult r = runOrvctl(dir.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "nothing may go to standard output";
  std::string diff = compareGolden("compile/" + c.golden, r.err);
  EXPECT_EQ(diff, "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CompileGolden,
    ::testing::Values(
        // The driver's worked example: directives around a block.
        GoldenCase{"view.qtx", {}, "view.qtx.out"},
        // Zig generator: interpolation, void elements, escapes, if/else,
        // components, spreads, loops and the trailing-space rule.
        GoldenCase{"zig_blocks.qtx", {}, "zig_blocks.qtx.out"},
        // A --target naming the extension's own language is taken (another
        // one is refused: see the transform tests).
        GoldenCase{"zig_blocks.qtx", {"--target", "zig"}, "zig_blocks.qtx.out"},
        GoldenCase{"gen.gsx", {}, "gen.gsx.out"},
        GoldenCase{"gen.rsx", {}, "gen.rsx.out"},
        // Lines the generated file provides itself are stripped, and the
        // directives still name input lines.
        GoldenCase{"strip.qtx", {}, "strip.qtx.out"},
        GoldenCase{"crlf.qtx", {}, "crlf.qtx.out"},
        // What does and does not open a markup block.
        GoldenCase{"notblocks.qtx", {}, "notblocks.qtx.out"},
        GoldenCase{"empty.qtx", {}, "empty.qtx.out"},
        GoldenCase{"nolf.qtx", {}, "nolf.qtx.out"},
        GoldenCase{"lf.qtx", {}, "lf.qtx.out"},
        // Parser diagnostics with their positions; code is still generated.
        GoldenCase{"diag.qtx", {}, "diag.qtx.out"},
        // Lexical failures leave the parse-error marker.
        GoldenCase{"parse_errors.qtx", {}, "parse_errors.qtx.out"},
        // Route attributes and the dispatcher code.
        GoldenCase{"routes.qtx", {}, "routes.qtx.out"},
        GoldenCase{"route_errors.qtx", {}, "route_errors.qtx.out"},
        GoldenCase{"routes_plain.qtx", {}, "routes_plain.qtx.out"},
        GoldenCase{"routes_tail.rsx", {}, "routes_tail.rsx.out"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) {
      std::string name = info.param.source + (info.param.extra.empty() ? "" : "_with_target");
      for (char& ch : name) {
        if (ch == '.') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace ctl_test
