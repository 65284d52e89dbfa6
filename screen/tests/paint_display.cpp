// Puts known pictures on an X display for the streamer's tests, demo and
// benchmark:
//
//   paint-display halves RRGGBB RRGGBB   left half one colour, right half the
//                                        other; returns once drawn
//   paint-display rect X Y W H RRGGBB    one rectangle in one colour; returns
//                                        once drawn
//   paint-display busy                   a detailed picture that moves on
//                                        every few milliseconds, until killed
//   paint-display still STEP             the same picture, moved on STEP
//                                        rows, with the cursor made
//                                        invisible; returns once drawn
//   paint-display typing                 the same picture standing still, and
//                                        a line of text typed into one of its
//                                        windows, ten characters a second,
//                                        until killed
//
// The display is taken from DISPLAY.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <vector>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "paint-display: %s\n", what.c_str());
  return 1;
}

void fill(xcb_connection_t* c, xcb_screen_t* screen, std::uint32_t rgb, xcb_rectangle_t area) {
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, &rgb);
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &area);
  xcb_free_gc(c, gc);
}

std::uint32_t hash(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// A desktop: a photo-like background with grain, and windows with title bars
// and dense lines of text. It compresses like a real screen, not like a flat
// colour.
std::uint32_t patternPixel(int x, int y) {
  const std::uint32_t grain = hash(std::uint32_t(y * 4099 + x)) & 0x07;
  std::uint32_t r = (std::uint32_t(x * 200 / 1920) + grain) & 0xff;
  std::uint32_t g = (std::uint32_t(80 + y * 120 / 2160) + grain) & 0xff;
  std::uint32_t b = (std::uint32_t(160 - (x + y) / 40) + grain) & 0xff;
  const int windowX = x % 960, windowY = y % 540;
  if (windowX >= 40 && windowX < 900 && windowY >= 30 && windowY < 500) {
    if (windowY < 58) return 0x3c3f46;  // title bar
    r = g = b = 250;
    // Text: 9 x 18 pixel cells, each glyph a few one-pixel strokes of a
    // seven-segment shape picked by a hash of the cell; short lines and
    // gaps between paragraphs.
    const int column = (windowX - 52) / 9, line = (windowY - 66) / 18;
    const int cellX = (windowX - 52) % 9, cellY = (windowY - 66) % 18;
    const std::uint32_t glyph = hash(std::uint32_t(line * 131 + column + (x / 960) * 7 + (y / 540) * 13));
    const std::uint32_t lineLength = 30 + hash(std::uint32_t(line + (y / 540) * 31)) % 60;
    const bool blank = glyph % 6 == 0 || line % 7 == 6 || column >= int(lineLength) || windowX < 52 || windowY < 66;
    if (!blank && cellX < 7 && cellY >= 3 && cellY < 16) {
      const bool segments[7] = {
          cellY == 3 && (glyph & 1),                 // top
          cellY == 9 && (glyph & 2),                 // middle
          cellY == 15 && (glyph & 4),                // bottom
          cellX == 0 && cellY < 10 && (glyph & 8),   // upper left
          cellX == 6 && cellY < 10 && (glyph & 16),  // upper right
          cellX == 0 && cellY >= 9 && (glyph & 32),  // lower left
          cellX == 6 && cellY >= 9 && (glyph & 64),  // lower right
      };
      for (bool on : segments)
        if (on) r = g = b = 30;
    }
  }
  return (r << 16) | (g << 8) | b;
}

// The picture twice as tall as the screen in memory shared with the server,
// so that any STEP rows down of it can be put on the screen in one request.
struct TallPicture {
  xcb_shm_seg_t seg = 0;
  int width = 0;
  int tall = 0;
};

bool makeTallPicture(xcb_connection_t* c, xcb_screen_t* screen, TallPicture& picture) {
  picture.width = screen->width_in_pixels;
  picture.tall = screen->height_in_pixels * 2;
  const std::size_t bytes = std::size_t(picture.width) * picture.tall * 4;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  auto* pixels = static_cast<std::uint32_t*>(shmat(id, nullptr, 0));
  picture.seg = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, picture.seg, id, 0));
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    std::free(error);
    return false;
  }
  for (int y = 0; y < picture.tall; ++y)
    for (int x = 0; x < picture.width; ++x) pixels[std::size_t(y) * picture.width + x] = patternPixel(x, y);
  return true;
}

void putTallPicture(xcb_connection_t* c, xcb_screen_t* screen, xcb_gcontext_t gc, const TallPicture& picture,
                    int step) {
  xcb_shm_put_image(c, screen->root, gc, std::uint16_t(picture.width), std::uint16_t(picture.tall), 0,
                    std::int16_t(step), std::uint16_t(picture.width), screen->height_in_pixels, 0, 0,
                    screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, picture.seg, 0);
}

// Waits until the server has done everything asked so far.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

int busy(xcb_connection_t* c, xcb_screen_t* screen) {
  TallPicture picture;
  if (!makeTallPicture(c, screen, picture)) return fail("the X server cannot share memory");
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  for (int step = 0;; step = (step + 7) % screen->height_in_pixels) {
    auto cookie = xcb_get_input_focus(c);  // paces us to what the server has done
    putTallPicture(c, screen, gc, picture, step);
    std::free(xcb_get_input_focus_reply(c, cookie, nullptr));
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The root window's cursor becomes one without a visible pixel, so that a
// grab shows the picture alone. The window keeps the cursor when we are gone.
void hideCursor(xcb_connection_t* c, xcb_screen_t* screen) {
  xcb_pixmap_t empty = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, empty, screen->root, 1, 1);
  xcb_gcontext_t clear = xcb_generate_id(c);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, clear, empty, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t pixel{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, empty, clear, 1, &pixel);
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_cursor(c, cursor, empty, empty, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_change_window_attributes(c, screen->root, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c, cursor);
  xcb_free_gc(c, clear);
  xcb_free_pixmap(c, empty);
}

int still(xcb_connection_t* c, xcb_screen_t* screen, int step) {
  TallPicture picture;
  if (!makeTallPicture(c, screen, picture)) return fail("the X server cannot share memory");
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  putTallPicture(c, screen, gc, picture, step % screen->height_in_pixels);
  hideCursor(c, screen);
  sync(c);
  return xcb_connection_has_error(c) ? fail("the X server went away") : 0;
}

// One character cell, 9 x 18 pixels as in the picture's windows: a few
// strokes of a seven-segment shape picked by `glyph`.
void typeCharacter(xcb_connection_t* c, xcb_screen_t* screen, xcb_gcontext_t ink, int x, int y, std::uint32_t glyph) {
  const xcb_rectangle_t strokes[7] = {
      {std::int16_t(x), std::int16_t(y + 3), 7, 1},     {std::int16_t(x), std::int16_t(y + 9), 7, 1},
      {std::int16_t(x), std::int16_t(y + 15), 7, 1},    {std::int16_t(x), std::int16_t(y + 3), 1, 7},
      {std::int16_t(x + 6), std::int16_t(y + 3), 1, 7}, {std::int16_t(x), std::int16_t(y + 9), 1, 7},
      {std::int16_t(x + 6), std::int16_t(y + 9), 1, 7},
  };
  xcb_rectangle_t drawn[7];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < 7; ++i)
    if (glyph & (1u << i)) drawn[count++] = strokes[i];
  if (count > 0) xcb_poly_fill_rectangle(c, screen->root, ink, count, drawn);
}

int typing(xcb_connection_t* c, xcb_screen_t* screen) {
  TallPicture picture;
  if (!makeTallPicture(c, screen, picture)) return fail("the X server cannot share memory");
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  putTallPicture(c, screen, gc, picture, 0);
  // The last line of text of the first window is left blank in the
  // picture (every seventh line is); the typing goes there.
  const int left = 52, top = 66 + 6 * 18, columns = 80;
  const std::uint32_t paper = 0xfafafa, dark = 0x1e1e1e;
  xcb_gcontext_t ink = xcb_generate_id(c), eraser = xcb_generate_id(c);
  xcb_create_gc(c, ink, screen->root, XCB_GC_FOREGROUND, &dark);
  xcb_create_gc(c, eraser, screen->root, XCB_GC_FOREGROUND, &paper);
  const xcb_rectangle_t line{std::int16_t(left), std::int16_t(top), std::uint16_t(columns * 9), 18};
  for (std::uint32_t typed = 0;; ++typed) {
    const int column = int(typed % columns);
    if (column == 0) xcb_poly_fill_rectangle(c, screen->root, eraser, 1, &line);
    typeCharacter(c, screen, ink, left + column * 9, top, 1 + hash(typed) % 127);
    sync(c);
    if (xcb_connection_has_error(c)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: paint-display halves RRGGBB RRGGBB | rect X Y W H RRGGBB | busy | still STEP | typing";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s\n", kUsage);
    return 0;
  }
  // The command line is checked before the display is reached.
  const std::string command = argc > 1 ? argv[1] : "";
  const bool understood = (command == "halves" && argc == 4) || (command == "rect" && argc == 7) ||
                          (command == "busy" && argc == 2) || (command == "still" && argc == 3) ||
                          (command == "typing" && argc == 2);
  if (!understood) {
    std::fprintf(stderr, "paint-display: %s\n", kUsage);
    return 2;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) return fail("cannot reach the X server");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;

  if (argc == 4 && std::strcmp(argv[1], "halves") == 0) {
    const std::uint16_t half = screen->width_in_pixels / 2;
    fill(c, screen, std::uint32_t(std::strtoul(argv[2], nullptr, 16)), {0, 0, half, screen->height_in_pixels});
    fill(c, screen, std::uint32_t(std::strtoul(argv[3], nullptr, 16)),
         {std::int16_t(half), 0, std::uint16_t(screen->width_in_pixels - half), screen->height_in_pixels});
    sync(c);
    xcb_disconnect(c);
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[1], "rect") == 0) {
    const auto number = [&](int i) { return std::atoi(argv[i]); };
    fill(c, screen, std::uint32_t(std::strtoul(argv[6], nullptr, 16)),
         {std::int16_t(number(2)), std::int16_t(number(3)), std::uint16_t(number(4)), std::uint16_t(number(5))});
    sync(c);
    xcb_disconnect(c);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "busy") == 0) return busy(c, screen);
  if (argc == 3 && std::strcmp(argv[1], "still") == 0) {
    // Returns once drawn, as halves and rect do: the connection is closed
    // (a leak to the sanitizers otherwise).
    const int status = still(c, screen, std::atoi(argv[2]));
    xcb_disconnect(c);
    return status;
  }
  if (argc == 2 && std::strcmp(argv[1], "typing") == 0) return typing(c, screen);
  return fail(kUsage);
}
