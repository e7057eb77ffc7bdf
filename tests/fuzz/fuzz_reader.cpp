// Fuzz target: the backup-file reader over arbitrary bytes: lines, bounded
// lines, exact character counts and tag attributes.
#include <cstdint>
#include <string>

#include "fuzz/memoryinput.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One input object serves the whole run; Set replaces its content for each input, and Path
    // names it for the readers.
    static tq::fuzz::MemoryInput* input = new tq::fuzz::MemoryInput();
    input->Set(data, size);
    const std::string& path = input->Path();

    // A second reader takes the same steps, reading characters as UTF-8
    // where it can: it must read the same units and stay in step.
    tq::ComPtr<tq::itqXMLFileReader> reader, utf8;
    // If either reader fails to open, the input ends without any check.
    if (tq::FAILED(tq::CreateXMLFileReader(tq::Widen(path).c_str(), 0, reader.Put()))) return 0;
    if (tq::FAILED(tq::CreateXMLFileReader(tq::Widen(path).c_str(), 0, utf8.Put()))) return 0;
    std::u16string line, other, value;
    std::u16string chars(64, u'\0');
    tq::ReadText text;
    int step = 0;
    while (!reader->IsEOF()) {
        // The three kinds of read take turns, so each can begin at any point that an earlier kind
        // left.
        switch (step++ % 3) {
            case 0:
                reader->ReadLine(line);
                utf8->ReadLine(other);
                break;
            case 1: {
                bool tooLong = false;
                reader->ReadLineBounded(line, 16, tooLong);
                // tooLong is shared and never checked; only the line and the reader's position are
                // compared.
                utf8->ReadLineBounded(other, 16, tooLong);
                break;
            }
            default: {
                std::uint32_t got = 0;
                // count depends on the input's size and stays in 0..63, within the 64 units of
                // chars.
                const std::uint32_t count = static_cast<std::uint32_t>(size % 64);
                const tq::HRESULT hr = reader->ReadChars(chars.data(), count, &got);
                if (got > count) std::abort();
                if (utf8->ReadCharsUtf8(count, text) != hr || text.units != got ||
                    tq::Utf8ToUtf16(text.utf8) != chars.substr(0, got))
                    std::abort();
                // line is unchanged in this step; ReadChars was already compared above, so other
                // is made equal to keep the check below about EOF and the line number.
                other = line;
                break;
            }
        }
        if (other != line || utf8->IsEOF() != reader->IsEOF() ||
            utf8->NextLineNumber() != reader->NextLineNumber())
            std::abort();
        // The results are ignored; these calls only run the attribute and tag parsing on whatever
        // the line holds.
        for (const char16_t* name : {u"OID", u"Name", u"DatumLen", u"BlobLen", u"Version"})
            tq::GetTagAttribute(line, name, value);
        tq::IsTagLine(line, u"<Attribute ");
    }
    tq::GetErrorInfo();
    return 0;
}
