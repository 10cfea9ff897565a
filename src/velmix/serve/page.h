#pragma once
// The page's files, built into the binary from src/velmix/serve/page at
// build time (embed_page.cmake writes page_files.cpp).

#include <span>
#include <string_view>

namespace velmix::serve {

struct PageFile {
  std::string_view name;  // "index.html", "app.js", ...
  std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace velmix::serve
