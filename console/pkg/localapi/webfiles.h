#pragma once
// The web console's files, built into the program (generated from console/web).
#include <cstddef>
#include <string_view>

namespace corvane::localapi {

struct WebFile {
  const char* data;
  size_t size;
  const char* content_type;
};

// A file by its path below the console's root ("index.html", "app.js").
const WebFile* FindWebFile(std::string_view path);

}  // namespace corvane::localapi
