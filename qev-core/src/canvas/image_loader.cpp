/*
 * Keeps one image loader context per thread; an install overwrites the calling thread's copy, and
 * other threads keep theirs.
 */
#include "qev-core/src/canvas/image_loader.h"

namespace qev_core::canvas {

namespace {
thread_local std::optional<ImageLoaderContext> t_context;
}

void image_loader_install(ImageLoaderContext context) { t_context = std::move(context); }

const std::optional<ImageLoaderContext>& image_loader_context() { return t_context; }

}  // namespace qev_core::canvas
