// xshot: writes what an X window shows as an RGB PNG file.
//
//   xshot <window id> <file.png>
//
// The GUI tests take their screenshots with it (XGetImage of the window's
// area of the root window, so whatever lies on top is captured as shown).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fputs("usage: xshot <window id> <file.png>\n", stderr);
    return 2;
  }
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("xshot: no X display\n", stderr);
    return 1;
  }
  const Window window = Window(std::strtoul(argv[1], nullptr, 0));
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  const Window root = DefaultRootWindow(display);
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    std::fprintf(stderr, "xshot: no window %s\n", argv[1]);
    return 1;
  }
  XImage *image = XGetImage(display, root, x, y, unsigned(attributes.width), unsigned(attributes.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fputs("xshot: XGetImage failed\n", stderr);
    return 1;
  }
  const int width = attributes.width, height = attributes.height;
  std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const unsigned long pixel = XGetPixel(image, col, row);
      unsigned char *out = &rgb[(size_t(row) * size_t(width) + size_t(col)) * 3];
      out[0] = (unsigned char)((pixel & image->red_mask) >> 16);
      out[1] = (unsigned char)((pixel & image->green_mask) >> 8);
      out[2] = (unsigned char)(pixel & image->blue_mask);
    }
  XDestroyImage(image);
  XCloseDisplay(display);

  // Written beside the target and renamed over it, so a reader never sees
  // half a picture.
  const std::string target = argv[2];
  const std::string partial = target + ".part" + std::to_string(::getpid());
  FILE *file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "xshot: cannot write %s\n", partial.c_str());
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::remove(partial.c_str());
    return 1;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int row = 0; row < height; ++row)
    png_write_row(png, &rgb[size_t(row) * size_t(width) * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0 || std::rename(partial.c_str(), target.c_str()) != 0) {
    std::remove(partial.c_str());
    std::fprintf(stderr, "xshot: cannot write %s\n", target.c_str());
    return 1;
  }
  return 0;
}
