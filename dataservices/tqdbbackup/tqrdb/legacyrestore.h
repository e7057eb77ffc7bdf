// The restore of backups of the older generation (versions 121 and 111),
// from the line after the file's header to its end. What it reads goes to a
// restore's sink, as the current sections do: the inserts of a restore or
// the counts of a verify.
//
// How the old layout becomes the current rows is told in legacyrestore.cpp,
// the datum text's conversion in datumconversion.cpp. One object reads one
// file: what it gathers (the classes of the objects, whose system data is
// written, the cases) belongs to that file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "globalinclude/tqxmlutils/tqxmlreader.h"

namespace tq {

struct BackupLine;
class RestoreSink;

class LegacyRestore {
  public:
    explicit LegacyRestore(RestoreSink& sink) : sink_(sink) {}
    LegacyRestore(const LegacyRestore&) = delete;
    LegacyRestore& operator=(const LegacyRestore&) = delete;

    // The cases, the instances and the attributes, in the file's order.
    // Raises TQComException on failure.
    void Restore121(itqXMLFileReader* reader);

    // The system-data text of one object: started with its class, added to
    // by its bookkeeping attributes, ended before it is stored.
    static void StartSystemAttribute(std::u16string& systemText, std::u16string_view className);
    static void AddSystemAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                                   const std::u16string& datum);
    static void AddSystemVectorAttribute(std::u16string& systemText, char16_t letter, std::u16string_view key,
                                         const std::u16string& datum);
    static void TerminateSystemAttribute(std::u16string& systemText);
    // Old datum text to the current form; line (the start tag) names the
    // attribute in messages. Raises TQComException on failure.
    //
    // A vector's count that its text lacks elements for is made up with
    // empty ones; the converted text may outgrow the old by this many
    // characters at most (a million empty elements), beyond which the datum
    // is refused rather than built in memory.
    static constexpr std::size_t kConvertedDatumAllowance = std::size_t{1} << 22;
    static void ConvertDatum12to13(const std::u16string& oldDatum, std::u16string& newDatum,
                                   const std::u16string& line);

  private:
    void RestoreCases121(itqXMLFileReader* reader);
    void RestoreCase121(const BackupLine& line, std::u16string& datum, std::u16string& caseList);
    void ReadInstances121(itqXMLFileReader* reader);
    void RestoreAttributes121(itqXMLFileReader* reader);
    void RestoreAttribute121(const BackupLine& line, itqXMLFileReader* reader, std::u16string& systemText,
                             std::int32_t& currentObject, std::u16string& datum, std::u16string& converted);
    // Ends and stores an object's system data (object 1's with the cases).
    void WriteSystemData121(std::int32_t oid, std::u16string& systemText);
    // The position of the next "<" from position.
    static std::size_t AdvanceToNextToken(std::u16string_view text, std::size_t position);
    // Appends one element of an old vector; returns the position after it.
    static std::size_t AppendNextAttribute(std::u16string_view text, std::size_t position,
                                           std::u16string& newDatum);

    RestoreSink& sink_;
    std::map<std::int32_t, std::u16string> instanceClasses_;  // OID to class; the first class given stays
    std::set<std::int32_t> writtenSystemData_;  // objects whose system data was written or dropped
    std::u16string activeCasesText_;            // the typed string listing every case
    std::int32_t highestCaseNumber_ = 0;        // the largest absolute CaseID
    // The old text is converted as UTF-16: a datum is read into read_ and
    // the converted text goes to the sink from text_.
    ReadText read_;
    std::string text_;
};

}  // namespace tq
