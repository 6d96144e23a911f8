#pragma once
// The three fetchers of the installer (install.cpp). Each fills `dest`, an existing empty
// folder, with the package's files, and adds to `dropped` what it left out for safety
// (archive entries that leave the folder, links). Only http and https addresses are fetched.
#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "archive/zip_extract.h"
#include "base/error.h"
#include "skills/install.h"

namespace kelvanto::skills::detail {

Status DownloadTarselHub(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                         const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped);
Status DownloadGitHub(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                      const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped);
// `url` is an http(s) address of an archive, a local archive, or a local package folder.
Status DownloadZip(const Context& ctx, std::string_view url, const std::filesystem::path& dest,
                   const InstallOptions& options, std::vector<archive::DroppedEntry>& dropped);

// The installer's temporary folder: options.temp_root, else the system's.
std::filesystem::path TempRoot(const InstallOptions& options);
// Takes the lock an install holds on its temporary folder or file for as long as it runs, so
// that a later start tells them from what a killed install left (RemoveInstallLeftovers).
void HoldTempLock(int fd);

// The slug as one URL path segment: every byte but A-Z a-z 0-9 "-" "." "_" "~" percent-encoded.
std::string EscapePathSegment(std::string_view s);

}  // namespace kelvanto::skills::detail
