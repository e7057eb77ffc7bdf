// Converting datum text of the older generation into the current form.
//
// Old: "<" and a type letter, "V" for a vector, then either the one value's
// attributes and end ("<SS V="s3:ab"/>"), or a count attribute C and one
// element per value ("<SV C="l2"><SS V="s3:ab"/><SS V="s3:cd"/></SV>").
// Current: "<DS><D>", one element per value, each "<" with the type letter
// and the value's attribute, then "<K/></D></DS>". An old ID attribute is
// called V now.
//
// A string value is written "s", the number of its characters plus one, ":"
// and the characters; that count carries the scan to the closing quotation
// mark, so a string may hold ">" and quotation marks of its own.
#include <algorithm>

#include "dataservices/tqdbbackup/tqrdb/legacyrestore.h"

#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"

namespace tq {

namespace {

constexpr std::u16string_view kNewDatumStart = u"<DS><D>";
constexpr std::u16string_view kNewDatumEnd = u"<K/></D></DS>";
constexpr std::size_t kNone = std::u16string_view::npos;

struct AttributeFound {
    bool found = false;
    std::size_t position = 0;  // the value's opening quotation mark, or where the scan stopped
};

// Finds the first attribute of the element that starts at position: the
// first blank begins the name part, a quotation mark ends it. A "/" or the end
// of the text before any quotation mark means the element has no attribute.
// Appends the name part (" ID=" becomes " V=").
AttributeFound AttributeStep(TQComException& ex, std::u16string_view text, std::size_t position,
                             std::u16string& out) {
    std::size_t nameStart = kNone;
    for (std::size_t i = position; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'"') {
            // A value glued to the element name has no name to keep; the old
            // writer never wrote one, so the datum is damaged.
            if (nameStart == kNone)
                ex.ThrowHr(E_FAIL, u"Missing end of element in attribute datum: %ls",
                           VisibleText(text.substr(position)));
            const std::u16string_view name = text.substr(nameStart, i - nameStart);
            out += name.starts_with(u" ID=") ? std::u16string_view(u" V=") : name;
            return {true, i};
        }
        if (c == u'/') return {false, i};
        if (c == u' ' && nameStart == kNone) nameStart = i;
    }
    return {false, text.size()};
}

}  // namespace

void LegacyRestore::ConvertDatum12to13(const std::u16string& oldDatum, std::u16string& newDatum,
                                       const std::u16string& line) {
    TQComException ex(u"TQRDB::ConvertDatum12to13", 0);
    RunRaising(ex, TQ_HERE, [&] {
        const std::u16string_view text = oldDatum;
        if (text.size() < 5) ex.ThrowHr(E_FAIL, u"Incomplete attribute datum: %ls", ShownLine(line));
        newDatum.assign(kNewDatumStart);

        if (text[2] != u'V') {
            newDatum.append(text.substr(0, 2));
            const AttributeFound a = AttributeStep(ex, text, 3, newDatum);
            if (a.found)
                newDatum.append(text.substr(a.position));
            else
                newDatum.append(u"/>");
            newDatum.append(kNewDatumEnd);
            return;
        }

        std::u16string value;
        if (!GetTagAttribute(oldDatum, u"C", value))
            ex.ThrowHr(E_FAIL, u"Missing Count in attribute datum: %ls", VisibleText(oldDatum));
        const std::int32_t count = value.empty() ? 0 : ParseDecimal(std::u16string_view(value).substr(1));
        std::size_t position = AdvanceToNextToken(text, 2);
        // Elements past the last one in the text come out empty (<S/>), one
        // per count. They cost memory the text does not bound: the converted
        // datum may outgrow its old text by a fixed allowance only.
        const std::size_t limit = text.size() + kConvertedDatumAllowance;
        for (std::int32_t k = 0; k < count; ++k) {
            position = AppendNextAttribute(text, position, newDatum);
            if (newDatum.size() > limit)
                ex.ThrowHr(
                    E_FAIL,
                    u"Attribute datum too long once converted (a count of %ld elements, more than %llu "
                    u"characters beyond its text): %ls",
                    static_cast<long>(count), static_cast<unsigned long long>(kConvertedDatumAllowance),
                    ShownLine(line));
        }
        newDatum.append(kNewDatumEnd);
    });
}

std::size_t LegacyRestore::AdvanceToNextToken(std::u16string_view text, std::size_t position) {
    TQComException ex(u"TQRDB::AdvanceToNextToken", 0);
    std::size_t next = kNone;
    RunRaising(ex, TQ_HERE, [&] {
        if (position < text.size()) next = text.find(u'<', position);
        if (next == kNone)
            ex.ThrowHr(E_FAIL, u"Missing token in attribute datum: %ls",
                       VisibleText(text.substr(std::min(position, text.size()))));
    });
    return next;
}

std::size_t LegacyRestore::AppendNextAttribute(std::u16string_view text, std::size_t position,
                                               std::u16string& newDatum) {
    TQComException ex(u"TQRDB::AppendNextAttribute", 0);
    std::size_t next = position;
    RunRaising(ex, TQ_HERE, [&] {
        newDatum += u'<';
        newDatum += text[1];
        const AttributeFound a = AttributeStep(ex, text, position, newDatum);
        if (!a.found) {
            newDatum.append(u"/>");
            next = a.position;
            return;
        }
        const std::size_t quote = a.position;
        const std::u16string_view value = text.substr(quote);
        auto refuse = [&] {
            ex.ThrowHr(E_FAIL, u"Missing end of element in attribute datum: %ls", VisibleText(value));
        };
        if (value.size() < 3) refuse();

        std::size_t end = quote;
        if (value[1] == u's') {
            // "s", the count, ":": the count (0 read as 1) lands on the
            // closing quotation mark.
            std::size_t i = 2;
            std::size_t count = 0;
            for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i)
                count = std::min<std::size_t>(count * 10 + (value[i] - u'0'), value.size());
            if (i >= value.size() || value[i] != u':') refuse();
            if (count == 0) count = 1;
            if (count >= value.size() - i) refuse();  // would run past the text
            end = quote + i + count;
        }
        const std::size_t close = text.find(u'>', end);
        if (close == kNone) refuse();
        newDatum.append(text.substr(quote, close - quote + 1));
        next = close + 1;
    });
    return next;
}

}  // namespace tq
