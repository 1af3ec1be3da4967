// Free functions on zero-terminated UTF-16 strings: tokens, trimming, paths
// and the object-name rule. They allocate only where the name says so.
#pragma once

#include <string>

// Blank character: any unit with a code of 32 or less.
bool IsBlank(const wchar_t* s);
bool IsBlank(const std::wstring& s);

wchar_t* Trim(wchar_t* dest, const wchar_t* src);
wchar_t* TrimLeft(wchar_t* dest, const wchar_t* src);
wchar_t* TrimRight(wchar_t* dest, const wchar_t* src);
std::wstring Trim(const std::wstring& s);

// White space: iswspace, CR or LF.
bool IsWhiteSpace(wchar_t c);
const wchar_t* SkipWhitespace(const wchar_t* s);
wchar_t* SkipWhitespace(wchar_t* s);

const wchar_t* AfterChar(const wchar_t* s, wchar_t c);
const wchar_t* SkipQuoted(const wchar_t* p);
const wchar_t* FindMatching(const wchar_t* p, wchar_t open, wchar_t close, bool quoteAware);
const wchar_t* TokenEnd(const wchar_t* p);
wchar_t* StripQuotes(wchar_t* s);
wchar_t* NextToken(wchar_t** cursor);

wchar_t* DupString(const wchar_t* s, int length);
void FreeString(wchar_t** s);

const wchar_t* FileNamePart(const wchar_t* path);
wchar_t* DirPart(wchar_t* dest, const wchar_t* path);
std::wstring DirPart(const std::wstring& path);

std::wstring ReplaceAll(const std::wstring& text, const std::wstring& search, const std::wstring& replacement);
std::wstring NormalizePath(const std::wstring& path);

// Upper-cased copy (the platform's case mapping).
std::wstring ToUpper(const std::wstring& s);

// Copies at most capacity-1 units of src and always terminates dest.
void CopyBounded(wchar_t* dest, size_t capacity, const wchar_t* src);
// The text of a fixed field, cut at its capacity even without a terminator.
std::wstring BoundedText(const wchar_t* field, size_t capacity);

// A PRGPATH value without its trailing backslashes, except the one of a
// drive root (C:\): "C:\DATA\" in quotes would end in \" on a command line,
// which a standard parser reads as a quote of the text. Every program applies
// it where it reads PRGPATH, so all derive the same names.
std::wstring TrimPrgPath(const std::wstring& prgPath);
// The PRGPATH token of a command line for a trimmed value: in quotes, except
// a drive root, which has no blanks and would end in \".
std::wstring PrgPathToken(const std::wstring& value);

// UTF-16 text as UTF-8 bytes (an unpaired surrogate becomes U+FFFD).
std::string ToUtf8(const std::wstring& text);
// UTF-8 bytes as UTF-16 text (an invalid sequence becomes U+FFFD).
std::wstring FromUtf8(const std::string& text);

// Whether two names are one for the file system: equal ignoring letter
// case, beyond ASCII too ("Ä1" and "ä1").
bool SameFileName(const std::wstring& a, const std::wstring& b);

// The mutex name and the block name derived from a PRGPATH value.
std::wstring MutexNameOf(const std::wstring& prgPath);
std::wstring SharedMemoryNameOf(const std::wstring& prgPath);
