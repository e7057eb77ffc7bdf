// The UTF-8 loops every backup and every read of a backup file runs through,
// in a portable form and a vector form (SSE2, which every x86-64 has). Both
// forms give the same answer for every input; the portable one stays callable
// so that tests can hold the vector one to it.
#pragma once

#include <cstddef>

namespace tq::utf8runs {

// True when this build has the vector forms; without them the vector names
// run the portable code.
#if defined(__SSE2__)
inline constexpr bool kVector = true;
#else
inline constexpr bool kVector = false;
#endif

// Utf8Utf16Length over [s, s+size): true when the bytes are well-formed UTF-8
// without the 3-byte form of a surrogate, with units set to their length in
// UTF-16 units; false otherwise (units then untouched).
bool Utf16LengthPortable(const unsigned char* s, std::size_t size, std::size_t& units);
bool Utf16LengthVector(const unsigned char* s, std::size_t size, std::size_t& units);
// The same 32 bytes at a time (utf8runs_avx2.cpp), for processors that have
// AVX2 (HasAvx2); elsewhere it runs the 16-byte form.
bool HasAvx2();
bool Utf16LengthAvx2(const unsigned char* s, std::size_t size, std::size_t& units);
// Where a vector loop of Utf16Length stops at i after counting count units:
// when the bytes before i end inside a character, i moves back to its lead
// byte and count gives back what the lead was counted for.
void BackToLead(const unsigned char* s, std::size_t& i, std::size_t& count);
// Where the bytes [s, s+i) end inside a character, the offset of its lead
// byte; else i.
std::size_t CutAtLead(const unsigned char* s, std::size_t i);

// What a run of easy text gave: bytes taken and units written.
struct Run {
    std::size_t bytes = 0;
    std::size_t units = 0;
};

// Decodes from [s, s+size) into out, at most room units, as long as the text
// is easy: ASCII other than CR, and the 2- and 3-byte forms whole in the
// bytes given (a surrogate's 3-byte form gives its unit). Stops before a CR,
// before a 4-byte form, an invalid byte or a sequence cut by the end of the
// bytes, and after an LF when stopAfterLf is set. The caller deals with
// whatever the run stopped at.
Run DecodeEasyPortable(const unsigned char* s, std::size_t size, char16_t* out, std::size_t room,
                       bool stopAfterLf);
Run DecodeEasyVector(const unsigned char* s, std::size_t size, char16_t* out, std::size_t room,
                     bool stopAfterLf);

// Passes text through as it is: from [s, s+size), whole characters that read
// the same as UTF-8 and as UTF-16 units (ASCII other than CR, and the
// well-formed 2-, 3- and 4-byte forms, a surrogate's 3-byte form excluded), as
// long as their units (two for a 4-byte form) fit in room. Stops before a CR,
// a byte that is not well-formed, a sequence cut by the end of the bytes, and
// a 4-byte form when only one unit of room is left. Gives the bytes taken and
// their units; the caller deals with whatever the run stopped at.
Run PassEasyPortable(const unsigned char* s, std::size_t size, std::size_t room);
Run PassEasyVector(const unsigned char* s, std::size_t size, std::size_t room);

// How many of the units [s, s+size) are unit: the line ends a reader counts
// in the text it hands out.
std::size_t CountUnitPortable(const char16_t* s, std::size_t size, char16_t unit);
std::size_t CountUnitVector(const char16_t* s, std::size_t size, char16_t unit);

}  // namespace tq::utf8runs
