#pragma once
// Default service addresses. They are settings: the user may change every one of them in the
// configuration file. No key, token or password is built in anywhere.
#include <string>
#include <string_view>

namespace kelvanto::config {

// API root of the default model provider ("deepseek").
inline constexpr std::string_view kDefaultProviderBaseURL = "https://api.deepseek.com/v1";
// REST API root of the cloud service.
inline constexpr std::string_view kDefaultCloudBaseURL = "https://cloud.kelvanto.com/api/v1";
// MCP endpoint of the default web-search server ("exa").
inline constexpr std::string_view kDefaultExaMCPURL = "https://mcp.exa.ai/mcp";
// The variable that replaces it (tests and CI point it at loopback).
inline constexpr std::string_view kWebSearchMCPURLEnv = "KELVANTO_WEBSEARCH_MCP_URL";
// Our own OpenAI-compatible model endpoint (embeddings and translation).
inline constexpr std::string_view kDefaultModelEndpointURL = "https://api.kelvanto.com/v1";
// Our OCR service for PDF ingestion.
inline constexpr std::string_view kDefaultOCRURL = "https://ocr.kelvanto.com/dotsocr/v1/ocr";

// The "exa" address in use: KELVANTO_WEBSEARCH_MCP_URL when set and not blank in the
// environment captured at start-up, else kDefaultExaMCPURL.
std::string WebSearchMCPURL();

}  // namespace kelvanto::config
