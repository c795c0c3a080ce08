#pragma once
// Which requests have their responses saved: by default GET only, as the window does; a
// front end may name other methods, or take every method.
#include <cstdint>
#include <string>
#include <vector>

class TMethodList {
public:
    // GET only.
    TMethodList();

    // From a list such as "GET,POST" (upper case as sent on the wire, any case accepted
    // here) or "all". False, with Error set and the list unchanged, for an empty list or
    // a name that is no method token.
    bool Parse(const std::string& text, std::string& Error);

    bool All() const { return FAll; }
    // The method that leads a request line: the bytes before its first blank; empty when
    // the line has none or begins with something that is no method token.
    static std::string MethodOf(const uint8_t* Data, uint64_t Length);
    // The request line that begins Data is one whose response is saved. With the default
    // list any line that begins with "GET" counts, as it always did.
    bool Accepts(const uint8_t* Data, uint64_t Length) const;
    // Data may be the first part of such a request line (a header split over segments).
    bool MayBegin(const uint8_t* Data, uint64_t Length) const;
    // Data may be the first part of any request line: a method token, then a blank or the
    // end of what is there.
    static bool MayBeginAny(const uint8_t* Data, uint64_t Length);

private:
    bool FAll = false;
    std::vector<std::string> FNames;
};
