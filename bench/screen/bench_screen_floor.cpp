// bench-screen-floor: the encoder alone, as the floor under the streamer's
// CPU per frame. Reads frame records (4-byte big-endian length, then a JPEG)
// from a file, decodes each once to its stored 4:2:0 planes, then encodes the
// planes again with TurboJPEG at the given quality, every frame `repeats`
// times; only the encoding is timed, on this process's CPU clock.
//
//   bench-screen-floor RECORDS QUALITY REPEATS
//
// Prints one line: the CPU seconds per encoded frame and the mean JPEG size
// in bytes. Exits 1 with one line on standard error when it cannot.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace {

struct Planes {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
  const unsigned char* planes[3] = {};
  int strides[3] = {};
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench-screen-floor: %s\n", message.c_str());
  std::exit(1);
}

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::vector<Planes> decodeRecords(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
  const std::vector<unsigned char> data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  tjhandle decoder = tjInitDecompress();
  if (decoder == nullptr) fail("no TurboJPEG decoder");
  std::vector<Planes> frames;
  for (std::size_t at = 0; at < data.size();) {
    if (data.size() - at < 4) fail("a record's length is cut off");
    const std::size_t length = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                               (std::size_t(data[at + 2]) << 8) | std::size_t(data[at + 3]);
    at += 4;
    if (data.size() - at < length) fail("a record's JPEG is cut off");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder, &data[at], length, &width, &height, &subsampling, &colourspace) != 0 ||
        subsampling != TJSAMP_420)
      fail("a record is no 4:2:0 JPEG");
    Planes frame;
    frame.width = width;
    frame.height = height;
    std::size_t sizes[3];
    std::size_t total = 0;
    for (int plane = 0; plane < 3; ++plane) {
      frame.strides[plane] = tjPlaneWidth(plane, width, TJSAMP_420);
      sizes[plane] = std::size_t(frame.strides[plane]) * std::size_t(tjPlaneHeight(plane, height, TJSAMP_420));
      total += sizes[plane];
    }
    frame.bytes.resize(total);
    unsigned char* planes[3] = {frame.bytes.data(), frame.bytes.data() + sizes[0],
                                frame.bytes.data() + sizes[0] + sizes[1]};
    if (tjDecompressToYUVPlanes(decoder, &data[at], length, planes, width, frame.strides, height, 0) != 0)
      fail(std::string("decoding a record failed: ") + tjGetErrorStr2(decoder));
    for (int plane = 0; plane < 3; ++plane) frame.planes[plane] = planes[plane];
    frames.push_back(std::move(frame));
    at += length;
  }
  tjDestroy(decoder);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: bench-screen-floor RECORDS QUALITY REPEATS");
  const int quality = std::atoi(argv[2]);
  const int repeats = std::atoi(argv[3]);
  if (quality < 1 || quality > 100 || repeats < 1) fail("QUALITY is 1 ... 100 and REPEATS at least 1");
  const std::vector<Planes> frames = decodeRecords(argv[1]);
  if (frames.empty()) fail("no records to encode");

  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) fail("no TurboJPEG encoder");
  unsigned long capacity = 0;
  for (const Planes& frame : frames) capacity = std::max(capacity, tjBufSize(frame.width, frame.height, TJSAMP_420));
  unsigned char* buffer = tjAlloc(int(capacity));
  if (buffer == nullptr) fail("no memory for the JPEG buffer");

  double bytes = 0;
  const double started = cpuSeconds();
  for (int round = 0; round < repeats; ++round)
    for (const Planes& frame : frames) {
      unsigned char* out = buffer;
      unsigned long size = capacity;
      if (tjCompressFromYUVPlanes(encoder, const_cast<const unsigned char**>(frame.planes), frame.width, frame.strides,
                                  frame.height, TJSAMP_420, &out, &size, quality, TJFLAG_NOREALLOC) != 0)
        fail(std::string("encoding failed: ") + tjGetErrorStr2(encoder));
      bytes += double(size);
    }
  const double spent = cpuSeconds() - started;
  const double count = double(repeats) * double(frames.size());
  std::printf("%.9f %.1f\n", spent / count, bytes / count);
  tjFree(buffer);
  tjDestroy(encoder);
  return 0;
}
