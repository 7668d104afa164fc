/*
 * Peels the codings off an HTTP reply body, one layer per name in the header value. The value is
 * split into lower-case names, then the body goes through the decoders from the last name back to
 * the first, each result feeding the next step. The first failure ends the walk and its error is
 * returned, so a half-decoded body never reaches the caller.
 */
#include "ctl/src/deploy/content_coding.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace deploy::content_coding {

namespace {

using utils::Error;

constexpr size_t kChunk = 64 * 1024;

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One zlib stream, whole: `window_bits` 15 + 32 reads zlib or gzip, 15
// zlib only, -15 raw deflate. Concatenated gzip members are read one after
// the other. Trailing bytes after the stream, or a stream that ends early,
// fail.
utils::Result<std::string> inflateAll(std::string_view in, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return utils::fail(Error::InvalidResponse);
  // Made after inflateInit2 has succeeded, so inflateEnd runs on every later return and never on a
  // stream that was not set up.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[kChunk];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it wrote. This comes before
    // the checks of rc because the last output can arrive together with Z_STREAM_END.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another gzip member may follow.
      if (window_bits != 15 + 32 || inflateReset(&zs) != Z_OK) {
        return utils::fail(Error::InvalidResponse);
      }
      // inflateReset leaves next_in and avail_in alone, so reading goes on at the first byte after
      // the finished member.
      continue;
    }
    if (rc != Z_OK) return utils::fail(Error::InvalidResponse);
    // No progress is possible: the input ended inside the stream.
    if (zs.avail_in == 0 && zs.avail_out != 0) return utils::fail(Error::InvalidResponse);
  }
}

utils::Result<std::string> unzstd(std::string_view in) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return utils::fail(Error::OutOfMemory);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::string out;
  std::vector<char> buf(ZSTD_DStreamOutSize());
  // Holds the latest answer of ZSTD_decompressStream, which is 0 once a frame is complete and
  // flushed; the second loop is skipped when the input ended on a frame's end.
  size_t last = 0;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(last)) return utils::fail(Error::InvalidResponse);
    out.append(buf.data(), output.pos);
  }
  // Input consumed: flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(last)) return utils::fail(Error::InvalidResponse);
    out.append(buf.data(), output.pos);
    // A frame cut short: the decoder wants input that will not come.
    if (output.pos == 0 && last != 0) return utils::fail(Error::InvalidResponse);
  }
  return out;
}

utils::Result<std::string> undo(const std::string& coding, std::string body) {
  // An empty body passes under any name, even an unknown one, since there is nothing to decode.
  if (coding.empty() || coding == "identity" || body.empty()) return body;
  if (coding == "gzip" || coding == "x-gzip") return inflateAll(body, 15 + 32);
  if (coding == "deflate") {
    // inflateAll reads through a view, so body is still whole for the second try as raw deflate.
    auto wrapped = inflateAll(body, 15);
    if (wrapped) return wrapped;
    return inflateAll(body, -15);
  }
  if (coding == "zstd") return unzstd(body);
  return utils::fail(Error::InvalidResponse);
}

}  // namespace

utils::Result<std::string> decode(std::string_view content_encoding, std::string body) {
  std::vector<std::string> codings;
  size_t start = 0;
  // With <= an empty value, or the end after a trailing comma, yields an empty name, which undo
  // passes through. For "gzip, zstd" (10 characters) the comma is at 4, the next start is 5, and
  // after "zstd" start becomes 11 and ends the loop.
  while (start <= content_encoding.size()) {
    size_t comma = content_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    codings.push_back(lowerTrimmed(content_encoding.substr(start, comma - start)));
    start = comma + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    auto done = undo(*it, std::move(body));
    if (!done) return done;
    body = std::move(*done);
  }
  return body;
}

}  // namespace deploy::content_coding
