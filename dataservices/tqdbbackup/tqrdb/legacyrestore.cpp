// The restore of backups of the older generation (versions 121 and 111).
//
// Such a file lists the cases, then the class of every object, then the
// attributes, whose names carry no class and whose datum text has the older
// form. They are written the way a current workspace holds them: every case
// is a GlobalsClass::CaseName row of object 1, every attribute name is
// prefixed with its object's class, the bookkeeping attributes of an object
// are gathered into one GenericClass::_SystemData row, and every datum is
// converted to the current form.
//
// A new AttributeID is always MaxAID plus one; the order in which the rows
// take them is the order of the file (cases, then each attribute and each
// object's system data as the objects change).
#include <limits>

#include "dataservices/tqdbbackup/tqrdb/legacyrestore.h"

#include "dataservices/tqdbbackup/tqrdb/restorereading.h"
#include "diagnostics/tracedevice.h"
#include "globalinclude/tqxmlutils/tqsequentialstream.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

namespace {

constexpr char16_t kCaseNameAttribute[] = u"GlobalsClass::CaseName";
constexpr char16_t kSystemDataAttribute[] = u"GenericClass::_SystemData";

// What the legacy attributes that held an object's bookkeeping become.
enum class Bookkeeping { Ordinary, Dropped, ActiveCases, GoverningCase, Parent, ParentAttribute, CaseName };

Bookkeeping BookkeepingOf(std::u16string_view name) {
    static const struct {
        std::u16string_view name;
        Bookkeeping kind;
    } kTable[] = {
        {u"ActiveCases", Bookkeeping::ActiveCases},
        {u"Blueprint", Bookkeeping::Dropped},
        {u"BlueprintClones", Bookkeeping::Dropped},
        {u"CaseName", Bookkeeping::CaseName},
        {u"GoverningCase", Bookkeeping::GoverningCase},
        {u"GoverningCaseName", Bookkeeping::Dropped},
        {u"LocalPrivileges", Bookkeeping::Dropped},
        {u"Parent", Bookkeeping::Parent},
        {u"ParentAttribute", Bookkeeping::ParentAttribute},
        {u"SessionLocks", Bookkeeping::Dropped},
        {u"TriggerData", Bookkeeping::Dropped},
    };
    for (const auto& entry : kTable)
        if (IEquals(name, entry.name)) return entry.kind;
    return Bookkeeping::Ordinary;
}

// MaxAID plus one, stored back.
std::int32_t NewAttributeId(TQComException& ex) {
    if (MaxAID == std::numeric_limits<std::int32_t>::max())
        ex.ThrowHr(E_FAIL, u"No AttributeID left above %ld for the restored rows", MaxAID);
    return ++MaxAID;
}

// A tag line too long to keep whole is refused when it is one of the tags
// the caller reads.
void RefuseLongLine(TQComException& ex, const BackupLine& line) {
    if (line.tooLong) RefuseLine(ex, u"Tag line too long in backup file", line);
}

}  // namespace

void LegacyRestore::Restore121(itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::Restore121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // One pair of insert rowsets for the whole file, not renewed in batches.
        sink_.BeginAttributes(false);
        RestoreCases121(reader);
        ReadInstances121(reader);
        RestoreAttributes121(reader);
        sink_.EndAttributes();
    });
}

void LegacyRestore::RestoreCases121(itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreCases121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        BackupLine line;
        std::u16string datum;
        std::u16string caseList;
        std::int32_t cases = 0;
        while (true) {
            // Without its end tag the case list would swallow the whole file
            // and every attribute in it.
            ReadLineBefore(ex, reader, line, u"</Cases>");
            if (IsTagLine(line.text, u"</Cases>")) break;
            if (IsTagLine(line.text, u"<Case ")) {
                RefuseLongLine(ex, line);
                RestoreCase121(line, datum, caseList);
                ++cases;
            } else if (IsTagLine(line.text, u"<Instance") || IsTagLine(line.text, u"<Attribute ")) {
                RefuseLine(ex, u"Missing </Cases> before this line", line);
            }
        }
        // The typed string of all cases: the case count and each CaseID,
        // each followed by "!"; its count is the length of that text plus one.
        if (cases > 0) {
            const std::size_t countDigits = FormatW(u"%ld", cases).size();
            activeCasesText_ =
                FormatW(u"\"s%ld:%ld!", static_cast<long>(countDigits + caseList.size() + 2), cases);
            activeCasesText_ += caseList;
            activeCasesText_ += u'"';
        }
    });
}

void LegacyRestore::RestoreCase121(const BackupLine& line, std::u16string& datum, std::u16string& caseList) {
    TQComException ex(u"TQRDB::RestoreCase121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // The list of cases holds the CaseID as the file writes it ("+3",
        // "03"); the row takes its number.
        const std::u16string caseText = RequiredValue(ex, line, u"CaseID", u"case header");
        const std::int32_t caseId = ParseDecimal(caseText);
        caseList += caseText;
        caseList += u'!';
        const std::int64_t magnitude = caseId < 0 ? -std::int64_t{caseId} : std::int64_t{caseId};
        if (magnitude > highestCaseNumber_)
            highestCaseNumber_ = static_cast<std::int32_t>(
                std::min<std::int64_t>(magnitude, std::numeric_limits<std::int32_t>::max()));

        const std::u16string name = RequiredValue(ex, line, u"Name", u"case header");
        datum = FormatW(u"<DS><D><S V=\"s%ld:%ls\"/><K/></D></DS>", static_cast<long>(name.size() + 1), name);
        sink_.InsertAttribute(1, kCaseNameAttribute, caseId, NewAttributeId(ex), ToUtf8Text(datum, text_));
    });
}

void LegacyRestore::ReadInstances121(itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::ReadInstances121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        BackupLine line;
        while (true) {
            // Without its end tag the instance list would swallow the
            // attributes that follow it.
            ReadLineBefore(ex, reader, line, u"</Instances>");
            if (IsTagLine(line.text, u"</Instances>")) break;
            if (IsTagLine(line.text, u"<Instance ")) {
                RefuseLongLine(ex, line);
                const std::int32_t oid = RequiredNumber(ex, line, u"OID", u"instance header");
                instanceClasses_.try_emplace(oid, RequiredValue(ex, line, u"Class", u"case instance"));
            } else if (IsTagLine(line.text, u"<Attribute ") || IsTagLine(line.text, u"<Case ")) {
                RefuseLine(ex, u"Missing </Instances> before this line", line);
            }
        }
    });
}

void LegacyRestore::RestoreAttributes121(itqXMLFileReader* reader) {
    TQComException ex(u"TQRDB::RestoreAttributes121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        BackupLine line;
        std::u16string datum, converted;
        datum.reserve(4033);
        converted.reserve(4033);
        std::u16string systemText;
        systemText.reserve(512);
        std::int32_t currentObject = 0;

        while (ReadBackupLine(ex, reader, line)) {
            if (IsTagLine(line.text, u"<Attribute ")) {
                RefuseLongLine(ex, line);
                RestoreAttribute121(line, reader, systemText, currentObject, datum, converted);
            } else if (IsTagLine(line.text, u"<Instances")) {
                ReadInstances121(reader);
            }
        }
        // The last object's system data; object 1 keeps its own form here
        // too, or the workspace would lose its list of cases.
        if (!systemText.empty() && !writtenSystemData_.contains(currentObject)) {
            writtenSystemData_.insert(currentObject);
            WriteSystemData121(currentObject, systemText);
        }
    });
}

void LegacyRestore::RestoreAttribute121(const BackupLine& line, itqXMLFileReader* reader,
                                        std::u16string& systemText, std::int32_t& currentObject,
                                        std::u16string& datum, std::u16string& converted) {
    TQComException ex(u"TQRDB::RestoreAttribute121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        AttributeHeader h;
        ReadAttributeHeader(ex, line, !RenumberAttributeIDs, h);
        if (RenumberAttributeIDs) h.attributeId = NewAttributeId(ex);
        if (h.datumLen == 0) {
            // The start tag without its own line end: the warning ends the line.
            std::u16string_view tag = line.text;
            if (tag.ends_with(u'\n')) tag.remove_suffix(1);
            TracePrintf("Warning! Empty datum: %ls\r\n", VisibleText(tag));
        }

        const auto instance = instanceClasses_.find(h.oid);
        if (instance == instanceClasses_.end())
            RefuseLine(ex, u"Unknown OID specifier in attribute header", line);
        const std::u16string& className = instance->second;

        // A new object: the previous one's system data is complete. An object
        // whose system data is already stored keeps it; what a later run of
        // its attributes gathers is dropped. (No system-data text yet means no
        // object yet, whatever its OID.)
        if (systemText.empty() || h.oid != currentObject) {
            if (!systemText.empty() && !writtenSystemData_.contains(currentObject)) {
                writtenSystemData_.insert(currentObject);
                WriteSystemData121(currentObject, systemText);
            }
            StartSystemAttribute(systemText, className);
            currentObject = h.oid;
        }

        ReadDatum(ex, reader, line, h.datumLen, read_, PayloadEnd::Lenient);
        datum = Utf8ToUtf16(read_.utf8);

        switch (BookkeepingOf(h.name)) {
            case Bookkeeping::Ordinary:
                break;
            case Bookkeeping::Dropped:
                return;
            case Bookkeeping::CaseName:
                // Object 1's case names came from the list of cases.
                if (h.oid == 1) return;
                break;
            case Bookkeeping::ActiveCases:
                AddSystemVectorAttribute(systemText, u'C', u"C", datum);
                return;
            case Bookkeeping::GoverningCase:
                AddSystemAttribute(systemText, u'G', u"V", datum);
                return;
            case Bookkeeping::Parent:
                AddSystemAttribute(systemText, u'O', u"ID", datum);
                break;
            case Bookkeeping::ParentAttribute:
                AddSystemAttribute(systemText, u'A', u"V", datum);
                break;
        }

        if (datum.empty()) return;
        const std::u16string name = className + u"::" + h.name;
        if (name.size() > db::kAttributeNameWidth)
            RefuseLine(
                ex,
                FormatW(u"Attribute name with its class longer than %ld characters in attribute header",
                        static_cast<long>(db::kAttributeNameWidth)),
                line);
        ConvertDatum12to13(datum, converted, line.text);
        sink_.StoreDatum(h.oid, name, h.caseId, h.attributeId, ToUtf8Text(converted, text_), line.text);
    });
}

void LegacyRestore::StartSystemAttribute(std::u16string& systemText, std::u16string_view className) {
    TQComException ex(u"TQRDB::StartSystemAttribute", 0);
    systemText = FormatW(u"<OS><O N=\"s%ld:%ls\"", static_cast<long>(className.size() + 1), className);
}

void LegacyRestore::AddSystemAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                                       const std::u16string& datum) {
    TQComException ex(u"TQRDB::AddSystemAttribute", 0);
    std::u16string value;
    if (!GetTagAttribute(datum, key, value)) {
        TracePrintf("Warning! Missing %ls specifier in system attribut: %ls\r\n", key, VisibleText(datum));
        return;
    }
    systemText += u' ';
    systemText += letter;
    systemText += u"=\"";
    systemText += value;
    systemText += u'"';
}

void LegacyRestore::AddSystemVectorAttribute(std::u16string& systemText, char16_t letter, std::u16string_view,
                                             const std::u16string& datum) {
    TQComException ex(u"TQRDB::AddSystemVectorAttribute", 0);
    RunRaising(ex, TQ_HERE, [&] {
        std::u16string value;
        if (!GetTagAttribute(datum, u"C", value))
            ex.ThrowHr(E_FAIL, u"Missing Count in attribute datum: %ls", VisibleText(datum));
        const std::int32_t count = value.empty() ? 0 : ParseDecimal(std::u16string_view(value).substr(1));
        const std::u16string_view text = datum;
        std::size_t position = AdvanceToNextToken(text, 2);

        // The values, each followed by "!", after the count and "!".
        std::u16string vector = FormatW(u"%ld!", count);
        for (std::int32_t k = 0; k < count; ++k) {
            const std::size_t equals = text.find(u'=', position);
            // "=", the quotation mark and the type letter come before the value.
            if (equals == std::u16string_view::npos || text.size() - equals < 3)
                ex.ThrowHr(E_FAIL, u"Missing token in attribute datum: %ls",
                           VisibleText(text.substr(position)));
            const std::size_t start = equals + 3;
            const std::size_t quote = text.find(u'"', start);
            if (quote == std::u16string_view::npos)
                ex.ThrowHr(E_FAIL, u"Missing token in attribute datum: %ls", VisibleText(datum));
            vector.append(text.substr(start, quote - start));
            vector += u'!';
            position = quote;
        }
        systemText += u' ';
        systemText += letter;
        systemText += FormatW(u"=\"s%ld:%ls\"", static_cast<long>(vector.size() + 1), vector);
    });
}

void LegacyRestore::TerminateSystemAttribute(std::u16string& systemText) {
    systemText += u"/></OS>";
}

void LegacyRestore::WriteSystemData121(std::int32_t oid, std::u16string& systemText) {
    TQComException ex(u"TQRDB::WriteSystemData121", 0);
    RunRaising(ex, TQ_HERE, [&] {
        // A file without cases still gets a well-formed (empty) list.
        const std::u16string cases =
            activeCasesText_.empty() ? std::u16string(u"\"s3:0!\"") : activeCasesText_;
        std::u16string value;
        if (oid == 1) {
            systemText += u" C=";
            systemText += cases;
            TerminateSystemAttribute(systemText);
            value = FormatW(u"<G GL=\"l%ld\">", highestCaseNumber_);
            value += systemText;
            value += u"<PS><P PI=\"l1\" PCM=\"l-1\" PC=";
            value += cases;
            value += u" PO=\"s1:\" PM=\"s5:1!1!\" PR=\"s5:1!1!\"/></PS></G>";
        } else {
            TerminateSystemAttribute(systemText);
            value = systemText;
        }
        // Object 1's text grows with the number of cases, so it may need
        // overflow rows like any long datum.
        sink_.StoreDatum(oid, kSystemDataAttribute, 0, NewAttributeId(ex), ToUtf8Text(value, text_),
                         FormatW(u"system data of OID %ld", oid));
    });
}

}  // namespace tq
