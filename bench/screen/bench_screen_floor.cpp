// bench-screen-floor: the encoder alone, as the floor under the streamer's
// CPU per frame. Reads frame records (4-byte big-endian length, then a JPEG)
// from a file and decodes each once to its stored 4:2:0 planes and its
// quantisation tables; then encodes the planes again, every frame `repeats`
// times, with libjpeg-turbo as it is set up for planes (baseline, the
// standard's Huffman tables, the fast DCT) and the very tables the record
// was made with, so that it does the encoder's work on those frames and no
// more. Only the encoding is timed, on this process's CPU clock.
//
//   bench-screen-floor RECORDS REPEATS
//
// Prints one line: the CPU seconds per encoded frame and the mean JPEG size
// in bytes. Exits 1 with one line on standard error when it cannot, 2 for a
// command line it does not understand; --help prints the usage.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace {

struct Planes {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
  unsigned char* planes[3] = {};
  int strides[3] = {};
  // Luma and chroma quantisation tables, in natural order.
  std::array<std::array<unsigned int, DCTSIZE2>, 2> tables{};
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench-screen-floor: %s\n", message.c_str());
  std::exit(1);
}

// libjpeg's failures end the program with one line.
[[noreturn]] void libjpegFailed(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  fail(message);
}

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The quantisation tables of `jpeg`, read by libjpeg's header reader.
void readTables(const unsigned char* jpeg, std::size_t length, Planes& frame) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = libjpegFailed;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg, static_cast<unsigned long>(length));
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.num_components != 3) fail("a record is not a colour JPEG");
  for (int component = 0; component < 2; ++component) {
    const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[cinfo.comp_info[component].quant_tbl_no];
    if (table == nullptr) fail("a record has no quantisation table");
    for (int i = 0; i < DCTSIZE2; ++i) frame.tables[std::size_t(component)][std::size_t(i)] = table->quantval[i];
  }
  jpeg_destroy_decompress(&cinfo);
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
    if (width % 16 != 0) fail("a record's width is not a whole number of blocks");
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
    frame.planes[0] = frame.bytes.data();
    frame.planes[1] = frame.planes[0] + sizes[0];
    frame.planes[2] = frame.planes[1] + sizes[1];
    if (tjDecompressToYUVPlanes(decoder, &data[at], length, frame.planes, width, frame.strides, height, 0) != 0)
      fail(std::string("decoding a record failed: ") + tjGetErrorStr2(decoder));
    readTables(&data[at], length, frame);
    frames.push_back(std::move(frame));
    at += length;
  }
  tjDestroy(decoder);
  return frames;
}

// Encodes `frame` into `out` (grown as needed); returns the JPEG's size.
unsigned long encode(jpeg_compress_struct& cinfo, const Planes& frame, unsigned char*& out, unsigned long& capacity) {
  jpeg_mem_dest(&cinfo, &out, &capacity);
  cinfo.image_width = JDIMENSION(frame.width);
  cinfo.image_height = JDIMENSION(frame.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  for (int table = 0; table < 2; ++table)
    jpeg_add_quant_table(&cinfo, table, frame.tables[std::size_t(table)].data(), 100, TRUE);
  cinfo.dct_method = JDCT_IFAST;
  cinfo.raw_data_in = TRUE;
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  for (int component = 1; component < 3; ++component)
    cinfo.comp_info[component].h_samp_factor = cinfo.comp_info[component].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[3][2 * DCTSIZE];
  for (int first = 0; first < frame.height; first += 2 * DCTSIZE) {
    for (int plane = 0; plane < 3; ++plane) {
      const int count = plane == 0 ? 2 * DCTSIZE : DCTSIZE;
      const int top = plane == 0 ? first : first / 2;
      const int last = (plane == 0 ? frame.height : (frame.height + 1) / 2) - 1;
      for (int row = 0; row < count; ++row)
        rows[plane][row] = frame.planes[plane] + std::ptrdiff_t(std::min(top + row, last)) * frame.strides[plane];
    }
    JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
    jpeg_write_raw_data(&cinfo, planes, 2 * DCTSIZE);
  }
  jpeg_finish_compress(&cinfo);
  return capacity;
}

constexpr const char* kUsage = "usage: bench-screen-floor RECORDS REPEATS";

// A command line it does not understand: one line, status 2.
[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "bench-screen-floor: %s (bench-screen-floor --help shows the usage)\n", message.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "%s\n"
        "Encodes the frames of RECORDS (4-byte big-endian length, then a JPEG) REPEATS times\n"
        "and prints the CPU seconds per encoded frame and the mean JPEG size in bytes.\n",
        kUsage);
    return 0;
  }
  if (argc != 3) refuse("wants a records file and a number of repeats");
  char* end = nullptr;
  const long repeats = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || repeats < 1 || repeats > 1000000)
    refuse(std::string("REPEATS wants a whole number from 1, not \"") + argv[2] + "\"");
  const std::vector<Planes> frames = decodeRecords(argv[1]);
  if (frames.empty()) fail("no records to encode");

  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = libjpegFailed;
  jpeg_create_compress(&cinfo);
  // One output buffer, large enough that libjpeg never grows it.
  unsigned long reserved = 0;
  for (const Planes& frame : frames) reserved = std::max(reserved, tjBufSize(frame.width, frame.height, TJSAMP_420));
  auto* buffer = static_cast<unsigned char*>(std::malloc(reserved));
  if (buffer == nullptr) fail("no memory for the JPEG buffer");

  double bytes = 0;
  const double started = cpuSeconds();
  for (int round = 0; round < repeats; ++round)
    for (const Planes& frame : frames) {
      unsigned char* out = buffer;
      unsigned long capacity = reserved;
      bytes += double(encode(cinfo, frame, out, capacity));
      if (out != buffer) fail("the JPEG buffer was too small");
    }
  const double spent = cpuSeconds() - started;
  const double count = double(repeats) * double(frames.size());
  std::printf("%.9f %.1f\n", spent / count, bytes / count);
  std::free(buffer);
  jpeg_destroy_compress(&cinfo);
  return 0;
}
