// RFC 2047 subject decoding: the leading encoded words of a header value,
// each at most kMaxDecodedWord bytes, converted to a target charset, with
// every control character made a space so the text cannot break a line.
#pragma once

#include <string>

// Decoded bytes one encoded word may give before decoding is abandoned.
constexpr int kMaxDecodedWord = 1024;

// Decodes the encoded words at the start of subject into out, converted to
// toCharset, and stops at the first word that is no encoded word or fails.
// No word at all: 0 and out untouched; else out is replaced and its length
// returned (0 when nothing was decoded; callers then keep the raw value).
[[nodiscard]] int decodeSubject(const std::string& subject, std::string& out,
                                const char* toCharset);

// Decodes every RFC 2047 encoded word of text (a file name) into UTF-8, as
// mail readers do wherever the word stands; blanks between two decoded words
// go, everything else stays. A word that cannot be decoded stays as written.
// out is replaced; the number of words decoded.
[[nodiscard]] int decodeEncodedWords(const std::string& text, std::string& out);
