// The PNG through the Windows Imaging Component, encoded into memory and then written to the
// output file, so that image_files.cpp's rules for that file hold as for every format.
#include <objbase.h>
#include <wincodec.h>

#include "png_writer.h"

namespace {

// One reference to a COM object, released once whichever way the encoding ends.
template <typename Interface>
struct ComRef {
  Interface* object = nullptr;

  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (object != nullptr) object->Release();
  }
  Interface* operator->() const { return object; }
};

// COM on this thread for as long as the encoder's objects live. A thread already in another
// apartment keeps it and may still create them; only a start of our own is undone.
struct ComApartment {
  HRESULT started = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  ComApartment() = default;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(started)) CoUninitialize();
  }
  bool Usable() const { return SUCCEEDED(started) || started == RPC_E_CHANGED_MODE; }
};

// True, with `error` naming the step and its HRESULT, when `result` is a failure.
bool Failed(HRESULT result, const char* step, std::string& error) {
  if (SUCCEEDED(result)) return false;
  std::array<char, 120> text{};
  std::snprintf(text.data(), text.size(), "the Windows Imaging Component could not %s (0x%08lX)",
                step, static_cast<unsigned long>(result));
  error = text.data();
  return true;
}

// The frame's pixel format and, for 8 bits, its palette. The encoder may offer another format
// than the one asked for; the bitmap's rows are written as they are, so only that one will do.
bool DescribeFrame(IWICImagingFactory* factory, IWICBitmapFrameEncode* frame, const PackedDib& dib,
                   std::string& error) {
  const bool indexed = dib.header.biBitCount == 8;
  const WICPixelFormatGUID wanted =
      indexed ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormat32bppBGRA;
  WICPixelFormatGUID format = wanted;
  if (Failed(frame->SetPixelFormat(&format), "set the pixel format", error)) return false;
  if (!IsEqualGUID(format, wanted)) {
    error = "the Windows Imaging Component's PNG encoder does not take this pixel format";
    return false;
  }
  if (!indexed) return true;
  const UsedPalette used = PaletteInUse(dib);
  std::array<WICColor, 256> colors{};
  for (uint32_t i = 0; i < used.size; ++i) {
    const RGBQUAD& quad = used.colors[i];
    colors[i] = WICColor{0xFF000000} | WICColor{quad.rgbRed} << 16 | WICColor{quad.rgbGreen} << 8 |
                quad.rgbBlue;
  }
  ComRef<IWICPalette> palette;
  return !Failed(factory->CreatePalette(&palette.object), "create a palette", error) &&
         !Failed(palette->InitializeCustom(colors.data(), used.size), "fill the palette", error) &&
         !Failed(frame->SetPalette(palette.object), "set the palette", error);
}

// Encodes the whole PNG into `stream`, top row first.
bool EncodePng(IStream* stream, const PackedDib& dib, std::string& error) {
  ComRef<IWICImagingFactory> factory;
  ComRef<IWICBitmapEncoder> encoder;
  ComRef<IWICBitmapFrameEncode> frame;
  ComRef<IPropertyBag2> options;
  if (Failed(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(&factory.object)),
             "start", error) ||
      Failed(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder.object),
             "create a PNG encoder", error) ||
      Failed(encoder->Initialize(stream, WICBitmapEncoderNoCache), "start the PNG encoder",
             error) ||
      Failed(encoder->CreateNewFrame(&frame.object, &options.object), "create a frame", error) ||
      Failed(frame->Initialize(options.object), "start the frame", error)) {
    return false;
  }
  const auto width = static_cast<UINT>(dib.header.biWidth);
  const auto height = static_cast<UINT>(dib.header.biHeight);
  if (Failed(frame->SetSize(width, height), "set the size", error) ||
      !DescribeFrame(factory.object, frame.object, dib, error)) {
    return false;
  }
  // One row a call: the block holds them bottom-up, and each call adds the rows below the last.
  const auto stride = static_cast<UINT>(dib.stride);
  for (UINT y = 0; y < height; ++y) {
    // The encoder only reads the row, through a parameter that is not declared const.
    auto* row = const_cast<BYTE*>(RowFromTop(dib, y));
    if (Failed(frame->WritePixels(1, stride, stride, row), "encode the pixels", error)) {
      return false;
    }
  }
  return !Failed(frame->Commit(), "finish the frame", error) &&
         !Failed(encoder->Commit(), "finish the PNG", error);
}

// Copies what the stream holds, from its start, to `file`.
bool CopyStream(IStream* stream, std::FILE* file, std::string& error) {
  if (Failed(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), "rewind the PNG", error)) {
    return false;
  }
  std::array<uint8_t, 65536> chunk;
  ULONG got = 0;
  do {
    if (Failed(stream->Read(chunk.data(), chunk.size(), &got), "read the PNG back", error)) {
      return false;
    }
    if (std::fwrite(chunk.data(), 1, got, file) != got) return false;
  } while (got == chunk.size());
  return true;
}

}  // namespace

bool WritePng(std::FILE* file, const PackedDib& dib, std::string& error) {
  const ComApartment apartment;
  if (!apartment.Usable()) {
    Failed(apartment.started, "start COM", error);
    return false;
  }
  ComRef<IStream> stream;
  // The stream frees its memory when released.
  return !Failed(CreateStreamOnHGlobal(nullptr, TRUE, &stream.object), "make a memory stream",
                 error) &&
         EncodePng(stream.object, dib, error) && CopyStream(stream.object, file, error);
}
