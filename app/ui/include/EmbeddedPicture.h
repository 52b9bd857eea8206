// EmbeddedPicture: decodes one of the pictures compiled into the program.
//
//   backgroundImage = EMBEDDED_PICTURE(res32_background_png);
//
// The name is the embedded file's identifier in OrvelaResources (generated
// from app/resources/). A picture that cannot be decoded is an invalid image.
#pragma once
#include "OrvelaResources.h"

#include <juce_graphics/juce_graphics.h>

inline juce::Image decodeEmbeddedPicture(const unsigned char *data, int size) {
  return juce::ImageFileFormat::loadFrom(data, size_t(size));
}

#define EMBEDDED_PICTURE(name) decodeEmbeddedPicture(OrvelaResources::name, OrvelaResources::name##Size)
