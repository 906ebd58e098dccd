// The file trees built into the executable: the public tree served under "/public/" and the page
// templates. Paths keep their top directory ("public/css/style.css", "templates/base.html").
// Defined by the libraries sablenote_public and sablenote_templates (cmake/assets.cmake).
#pragma once

#include "common/embedded.h"

namespace sablenote {

EmbeddedTree publicFolder();
EmbeddedTree templateFolder();

}  // namespace sablenote
