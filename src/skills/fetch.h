#pragma once
// The three fetchers of the installer (install.cpp). Each fills `dest`, an existing empty
// folder, with the package's files. Only http and https addresses are ever fetched.
#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "skills/install.h"

namespace kelvanto::skills::detail {

Status DownloadTarselHub(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                         const InstallOptions& options);
Status DownloadGitHub(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                      const InstallOptions& options);
Status DownloadZip(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                   const InstallOptions& options);

// The slug as one URL path segment: every byte but A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
std::string EscapePathSegment(std::string_view s);

}  // namespace kelvanto::skills::detail
