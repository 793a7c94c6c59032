#pragma once
// The UI resources built into the executable (see resources.txt).

#include <span>

#include "ui/toolkit/resources.h"

namespace qor::ui {

std::span<const EmbeddedResource> embeddedUiResources();

}  // namespace qor::ui
