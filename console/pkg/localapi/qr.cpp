// The serial number's QR code: libqrencode for the symbol, libpng for the
// image. The symbol, with a quiet zone of four modules, is scaled by a whole
// number of pixels per module and centred in a 200x200 white square.
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "pkg/localapi/info.h"

namespace corvane::localapi {

namespace {

constexpr int QR_IMAGE_SIZE = 200;
constexpr int QR_QUIET_ZONE = 4;

void AppendPng(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

qel::Result<std::string> GenerateQrImage(const std::string& text) {
  if (text.empty()) return qel::Fail("no data to encode");
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!qr) return qel::Fail("qrencode: the text does not fit a QR code");

  const int modules = qr->width + 2 * QR_QUIET_ZONE;
  int scale = QR_IMAGE_SIZE / modules;
  if (scale < 1) return qel::Fail("qrencode: the code is larger than the image");
  const int offset = (QR_IMAGE_SIZE - modules * scale) / 2;

  // 8-bit grey rows: 0 black, 255 white.
  std::vector<unsigned char> pixels(QR_IMAGE_SIZE * QR_IMAGE_SIZE, 255);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      int px = offset + (x + QR_QUIET_ZONE) * scale;
      int py = offset + (y + QR_QUIET_ZONE) * scale;
      for (int dy = 0; dy < scale; ++dy) {
        std::fill_n(&pixels[(py + dy) * QR_IMAGE_SIZE + px], scale, 0);
      }
    }
  }

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return qel::Fail("png: cannot create the writer");
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return qel::Fail("png: write failed");
  }
  png_set_write_fn(png, &out, &AppendPng, nullptr);
  png_set_IHDR(png, info, QR_IMAGE_SIZE, QR_IMAGE_SIZE, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < QR_IMAGE_SIZE; ++y) png_write_row(png, &pixels[y * QR_IMAGE_SIZE]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace corvane::localapi
