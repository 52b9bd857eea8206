// resgen: draws the application's pictures and writes them as PNG files.
//
//   resgen --font <file.otf> --out <dir> [--sheet <file.png>] [--icons <dir>]
//   resgen --font <file.otf> --check <dir>
//
// --out writes every picture as <dir>/res<index>_<name>.png (8 bits per
// channel, RGB or RGBA, Adam7 where the picture asks for it), --sheet a
// contact sheet of all of them, --icons the application icon at 48, 128 and
// 256 pixels. --check draws them again and compares them with the files in
// <dir>: header (size, depth, colour type, interlacing) and every pixel; it
// names each file that differs and exits 1. The application only embeds the
// committed files; it never draws them.
#include "Artwork.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns drawing callbacks into flat pixel buffers, then either encodes those as PNG or compares
// them with decoded ones. Raster is the common currency: render and readPng both fill it, so a
// check is a comparison of fields and bytes, and writePng encodes it. The contact sheet and the
// icons are drawn into images of their own and reach writePng through toRaster. run picks the
// path, and the typeface it installs first is shared state for the drawing, which main releases
// after run returns.
struct Raster {
  int width = 0, height = 0;
  bool rgb = false, interlaced = false;
  std::vector<unsigned char> pixels;  // rows of RGB or RGBA, unpremultiplied
};

Raster render(const Artwork::Picture &picture) {
  // The software image type keeps the drawing in memory, independent of a native graphics backend.
  // The image starts out fully transparent.
  juce::Image image(juce::Image::ARGB, picture.width, picture.height, true, juce::SoftwareImageType());
  {
    // The inner scope ends the graphics context before the pixels are read back.
    juce::Graphics g(image);
    picture.draw(g);
  }
  Raster raster{picture.width, picture.height, picture.rgb, picture.interlaced, {}};
  const int channels = picture.rgb ? 3 : 4;
  raster.pixels.reserve(size_t(picture.width) * size_t(picture.height) * size_t(channels));
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // An RGB picture is opaque by construction; its ground is composited
      // onto black in case a corner was left uncovered.
      auto c = image.getPixelAt(x, y);
      // Half-transparent white (alpha 128) becomes grey 128 here, and an uncovered pixel becomes
      // black. Without this step, dropping the alpha would store the colour as if it were opaque.
      if (picture.rgb)
        c = juce::Colours::black.overlaidWith(c);
      raster.pixels.push_back(c.getRed());
      raster.pixels.push_back(c.getGreen());
      raster.pixels.push_back(c.getBlue());
      if (!picture.rgb)
        raster.pixels.push_back(c.getAlpha());
    }
  }
  return raster;
}

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Needs raster.pixels to hold width * height * channels bytes, because libpng reads through bare
// row pointers and cannot check their length. The FILE is closed on each return by its owner.
bool writePng(const std::string &path, const Raster &raster) {
  // Opening truncates an existing file, so a failure further down leaves an incomplete one behind.
  File file(std::fopen(path.c_str(), "wb"));
  if (!file)
    return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // libpng reports errors by jumping back here, where setjmp then returns non-zero. The jump
  // target must be set before the calls below, which can all fail that way.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  // The level affects file size and time, not the decoded pixels, so changing it does not make a
  // check fail.
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, png_uint_32(raster.width), png_uint_32(raster.height), 8,
               raster.rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               raster.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding: an RGB picture 10 pixels wide has a stride of 30, and row 2
  // starts at byte 60.
  const size_t stride = size_t(raster.width) * (raster.rgb ? 3 : 4);
  std::vector<png_bytep> rows(size_t(raster.height));
  for (int y = 0; y < raster.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(raster.pixels.data() + stride * size_t(y));
  // Takes the complete image at once, so libpng can run the Adam7 passes itself from the same row
  // pointers.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Reads an 8-bit RGB or RGBA PNG as it is stored; anything else is refused.
bool readPng(const std::string &path, Raster &raster) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  // Refusing instead of converting keeps a palette, grey or 16-bit file from passing as equal to a
  // drawn picture.
  if (depth != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The raster is filled from here on, so a later failure leaves it partly set; use it only when
  // the result is true.
  raster.width = int(png_get_image_width(png, info));
  raster.height = int(png_get_image_height(png, info));
  raster.rgb = type == PNG_COLOR_TYPE_RGB;
  raster.interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
  // Has to precede png_read_update_info, which fixes the row layout; png_read_image then merges
  // the passes into full rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  // The row pointers and the comparison both assume packed rows, so any other row size is refused.
  if (stride != size_t(raster.width) * (raster.rgb ? 3 : 4)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  raster.pixels.assign(stride * size_t(raster.height), 0);
  std::vector<png_bytep> rows(size_t(raster.height));
  for (int y = 0; y < raster.height; ++y)
    rows[size_t(y)] = raster.pixels.data() + stride * size_t(y);
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so one cut off after its pixel data fails too.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Writing and checking both take the name from here, so they cannot drift apart. Index 7 with the
// name "dial" gives res7_dial.png.
std::string fileName(const Artwork::Picture &p) {
  return "res" + std::to_string(p.index) + "_" + p.name + ".png";
}

// Unlike render, this drops the alpha without compositing when rgb is set, so the image must
// already be opaque, as the contact sheet is.
Raster toRaster(const juce::Image &image, bool rgb) {
  Raster raster{image.getWidth(), image.getHeight(), rgb, false, {}};
  for (int y = 0; y < image.getHeight(); ++y)
    for (int x = 0; x < image.getWidth(); ++x) {
      const auto c = image.getPixelAt(x, y);
      raster.pixels.insert(raster.pixels.end(), {c.getRed(), c.getGreen(), c.getBlue()});
      if (!rgb)
        raster.pixels.push_back(c.getAlpha());
    }
  return raster;
}

// All pictures on a neutral ground, each above its index and name.
bool writeContactSheet(const std::string &path, const std::vector<Artwork::Picture> &pictures) {
  const int cell = 150, columns = 8;
  const int rows = int(pictures.size() - 22 + columns - 1) / columns;
  juce::Image sheet(juce::Image::RGB, cell * columns, cell * rows + 2000, true, juce::SoftwareImageType());
  juce::Graphics g(sheet);
  g.fillAll(juce::Colour(0xff6a6a6a));
  // i counts small pictures only; large ones take no grid cell and advance bigX and bigY instead.
  int i = 0, bigX = 10, bigY = cell * rows + 20, rowHeight = 0;
  for (const auto &p : pictures) {
    juce::Image drawn(juce::Image::ARGB, p.width, p.height, true, juce::SoftwareImageType());
    {
      juce::Graphics pg(drawn);
      p.draw(pg);
    }
    // With 150-pixel cells, the limits are 140 wide and 120 high, which leaves room for the
    // caption.
    const bool large = p.width > cell - 10 || p.height > cell - 30;
    if (large) {
      // Large pictures at their own size below the grid, in rows.
      const int w = p.width, h = p.height;
      // After a picture 500 wide, bigX is 522; one 700 wide would end at 1222, past the 1200-pixel
      // sheet, and so starts a new row. The extra 24 pixels clear the caption.
      if (bigX + w > sheet.getWidth()) {
        bigX = 10;
        bigY += rowHeight + 24;
        rowHeight = 0;
      }
      rowHeight = std::max(rowHeight, h);
      g.drawImage(drawn, juce::Rectangle<float>(float(bigX), float(bigY), float(w), float(h)));
      g.setColour(juce::Colours::white);
      g.setFont(12.0f);
      g.drawText(juce::String(p.index) + " " + p.name, bigX, bigY + h, w, 14,
                 juce::Justification::centredLeft);
      bigX += w + 12;
      continue;
    }
    // Small pictures at twice their size, so their details can be judged.
    const int cx = (i % columns) * cell, cy = (i / columns) * cell,
              zoom = p.width <= 60 && p.height <= 60 ? 2 : 1;
    // A 40x30 picture is drawn at 80x60, but 70x30 keeps its size, as one side exceeds 60.
    const int w = p.width * zoom, h = p.height * zoom;
    // Nearest-neighbour scaling keeps the enlarged pixels sharp instead of blurring them.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImage(drawn, juce::Rectangle<float>(float(cx + (cell - w) / 2), float(cy + (cell - 24 - h) / 2),
                                              float(w), float(h)));
    g.setColour(juce::Colours::white);
    g.setFont(12.0f);
    g.drawText(juce::String(p.index) + " " + p.name, cx, cy + cell - 22, cell, 16,
               juce::Justification::centred);
    ++i;
  }
  return writePng(path, toRaster(sheet, true));
}

// Draws each size afresh instead of scaling one image, and stops at the first failure, leaving
// icons already written in place.
bool writeIcons(const std::string &dir) {
  for (const int size : {48, 128, 256}) {
    juce::Image icon(juce::Image::ARGB, size, size, true, juce::SoftwareImageType());
    {
      juce::Graphics g(icon);
      Artwork::drawIcon(g, size);
    }
    if (!writePng(dir + "/orvela-control-" + std::to_string(size) + ".png", toRaster(icon, false)))
      return false;
  }
  return true;
}

// Status 2 tells a wrong command line apart from status 1, a failed run or check.
int usage() {
  std::fputs(
      "usage: resgen --font <file.otf> (--out <dir> [--sheet <file.png>] [--icons <dir>] | --check <dir>)\n",
      stderr);
  return 2;
}

}  // namespace

int run(int argc, char **argv);

int main(int argc, char **argv) {
  // JUCE's singletons (typeface cache, fonts) are torn down by the
  // initialiser; the typeface goes before them.
  juce::ScopedJuceInitialiser_GUI juce;
  // The status is kept so that the typeface is released whichever way run returns.
  const int status = run(argc, argv);
  Artwork::setTypeface(nullptr);
  return status;
}

int run(int argc, char **argv) {
  std::map<std::string, std::string> options;
  // Arguments are taken in pairs, and a repeated option keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2)
    options[argv[i]] = argv[i + 1];
  // argc counts the program name, so complete pairs make it odd: "--font a --out b" gives 5.
  if (argc % 2 == 0 || options.count("--font") == 0 ||
      (options.count("--out") == 0 && options.count("--check") == 0))
    return usage();

  juce::MemoryBlock font;
  if (!juce::File(juce::String(options["--font"])).loadFileAsData(font) || font.getSize() == 0) {
    std::fprintf(stderr, "resgen: cannot read the typeface %s\n", options["--font"].c_str());
    return 1;
  }
  Artwork::setTypeface(juce::Typeface::createSystemTypefaceFor(font.getData(), font.getSize()));
  const auto pictures = Artwork::pictures();

  // Checking wins when --out is given as well, and returns before anything is written.
  if (options.count("--check") != 0) {
    int differing = 0;
    for (const auto &p : pictures) {
      const std::string path = options["--check"] + "/" + fileName(p);
      Raster committed;
      const Raster drawn = render(p);
      // The header is compared before the pixels because 10x20 and 20x10 RGB pictures both hold
      // 600 bytes. A mismatch is counted and the loop goes on, so one run lists them all.
      if (!readPng(path, committed)) {
        std::fprintf(stderr, "resgen: %s is missing or not an 8-bit RGB/RGBA PNG\n", path.c_str());
        ++differing;
      } else if (committed.width != drawn.width || committed.height != drawn.height ||
                 committed.rgb != drawn.rgb || committed.interlaced != drawn.interlaced) {
        std::fprintf(stderr, "resgen: %s: header differs (%dx%d %s%s, drawn %dx%d %s%s)\n", path.c_str(),
                     committed.width, committed.height, committed.rgb ? "RGB" : "RGBA",
                     committed.interlaced ? " Adam7" : "", drawn.width, drawn.height,
                     drawn.rgb ? "RGB" : "RGBA", drawn.interlaced ? " Adam7" : "");
        ++differing;
      } else if (committed.pixels != drawn.pixels) {
        std::fprintf(stderr, "resgen: %s: pixels differ from what the generator draws\n", path.c_str());
        ++differing;
      }
    }
    if (differing != 0)
      std::fprintf(stderr,
                   "resgen: %d of %zu pictures differ; rebuild them with the regen_resources target\n",
                   differing, pictures.size());
    return differing == 0 ? 0 : 1;
  }

  const std::string out = options["--out"];
  // The directory must exist already, since fopen does not create it. The first failure ends the
  // run.
  for (const auto &p : pictures) {
    if (!writePng(out + "/" + fileName(p), render(p))) {
      std::fprintf(stderr, "resgen: cannot write %s/%s\n", out.c_str(), fileName(p).c_str());
      return 1;
    }
  }
  if (options.count("--sheet") != 0 && !writeContactSheet(options["--sheet"], pictures)) {
    std::fprintf(stderr, "resgen: cannot write %s\n", options["--sheet"].c_str());
    return 1;
  }
  if (options.count("--icons") != 0 && !writeIcons(options["--icons"])) {
    std::fprintf(stderr, "resgen: cannot write the icons into %s\n", options["--icons"].c_str());
    return 1;
  }
  std::printf("resgen: %zu pictures written to %s\n", pictures.size(), out.c_str());
  return 0;
}
