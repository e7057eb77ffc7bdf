// Long values of the current row read from the driver a part at a time.
#include "platform/dataaccess/odbc/odbcvaluestream.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/crt/format.h"
#include "platform/dataaccess/streams.h"

namespace tq::db::odbc {
namespace {

// One SQLGetData call into part: the bytes it gave, whether more follow, and
// the length the driver gave (the value's length on the first call).
struct Part {
    std::size_t got = 0;
    bool more = false;
    bool isNull = false;
    SQLLEN indicator = 0;
};

// Text parts end in a terminator the driver adds: the part holds an even
// number of bytes before it, so a part is always whole UTF-16 units.
std::size_t PartCapacity(std::size_t partBytes, bool binary) {
    return binary ? std::max<std::size_t>(partBytes, 1) : std::max<std::size_t>(partBytes / 2 * 2, 2);
}

HRESULT GetPart(CurrentRow& row, SQLUSMALLINT column, bool binary, std::vector<unsigned char>& buffer,
                Part& part) {
    part = {};
    const std::size_t terminator = binary ? 0 : sizeof(char16_t);
    const std::size_t capacity = buffer.size() - terminator;
    SQLLEN length = 0;
    const SQLRETURN rc = SQLGetData(row.stmt, column, binary ? SQL_C_BINARY : SQL_C_WCHAR, buffer.data(),
                                    static_cast<SQLLEN>(buffer.size()), &length);
    if (rc == SQL_NO_DATA) return S_OK;
    if (!SQL_SUCCEEDED(rc)) return row.connection->Fail(SQL_HANDLE_STMT, row.stmt, E_FAIL, IID_IRowset);
    part.indicator = length;
    if (length == SQL_NULL_DATA) {
        part.isNull = true;
        return S_OK;
    }
    // A part that did not hold the rest is full; the last one says its length.
    part.more =
        rc == SQL_SUCCESS_WITH_INFO && (length == SQL_NO_TOTAL || length > static_cast<SQLLEN>(capacity));
    part.got = part.more ? capacity : static_cast<std::size_t>(std::max<SQLLEN>(length, 0));
    if (part.got > capacity)
        return row.connection->Error(
            E_FAIL, IID_IRowset,
            FormatW(u"The driver reported %lld bytes for a part of column %u of at most %llu bytes.",
                    static_cast<long long>(length), static_cast<unsigned>(column),
                    static_cast<unsigned long long>(capacity)));
    return S_OK;
}

// The rest of a value past its first part, read from the driver as the
// stream is read. Holds one part, never the value.
class ValueStream final : public ReadOnlyStream {
  public:
    ValueStream(std::shared_ptr<CurrentRow> row, SQLUSMALLINT column, bool binary,
                std::vector<unsigned char> first, std::size_t firstBytes, std::uint64_t length)
        : row_(std::move(row)),
          column_(column),
          binary_(binary),
          buffer_(std::move(first)),
          end_(firstBytes),
          length_(length),
          given_(firstBytes) {}

    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override {
        if (bytesRead) *bytesRead = 0;
        auto* out = static_cast<unsigned char*>(buffer);
        std::uint32_t done = 0;
        while (done < byteCount) {
            if (position_ < end_) {
                const std::size_t n = std::min<std::size_t>(end_ - position_, byteCount - done);
                std::memcpy(out + done, buffer_.data() + position_, n);
                position_ += n;
                done += static_cast<std::uint32_t>(n);
                continue;
            }
            if (ended_) break;
            const HRESULT hr = NextPart();
            if (FAILED(hr)) {
                if (bytesRead) *bytesRead = done;
                return hr;
            }
        }
        if (bytesRead) *bytesRead = done;
        return done < byteCount ? S_FALSE : S_OK;
    }

  private:
    ~ValueStream() override = default;

    HRESULT NextPart() {
        if (!row_->valid)
            return row_->connection->Error(
                E_UNEXPECTED, IID_ISequentialStream,
                u"The value was read after its rowset moved on from its row; the rest of it is gone.");
        Part part;
        const HRESULT hr = GetPart(*row_, column_, binary_, buffer_, part);
        if (FAILED(hr)) return hr;
        position_ = 0;
        end_ = part.got;
        given_ += part.got;
        ended_ = !part.more;
        // The length went out at the fetch: the bytes must add up to it.
        const bool tooLong = length_ != kUnknown && given_ > length_;
        if (tooLong || (ended_ && length_ != kUnknown && given_ != length_))
            return row_->connection->Error(
                E_FAIL, IID_ISequentialStream,
                FormatW(u"The driver gave %llu bytes of column %u where it reported %llu.",
                        static_cast<unsigned long long>(given_), static_cast<unsigned>(column_),
                        static_cast<unsigned long long>(length_)));
        return S_OK;
    }

  public:
    static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

  private:
    std::shared_ptr<CurrentRow> row_;
    SQLUSMALLINT column_;
    bool binary_;
    std::vector<unsigned char> buffer_;
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
    std::uint64_t length_;
    std::uint64_t given_;
};

}  // namespace

HRESULT ReadValueStream(const std::shared_ptr<CurrentRow>& row, SQLUSMALLINT column, bool binary,
                        std::size_t partBytes, std::vector<unsigned char>& buffer,
                        ComPtr<ISequentialStream>& stream, std::uint64_t& length, bool& isNull) {
    stream = nullptr;
    length = 0;
    isNull = false;
    buffer.resize(PartCapacity(partBytes, binary) + (binary ? 0 : sizeof(char16_t)));
    Part part;
    HRESULT hr = GetPart(*row, column, binary, buffer, part);
    if (FAILED(hr)) return hr;
    if (part.isNull) {
        isNull = true;
        return S_OK;
    }
    if (!part.more) {
        length = part.got;
        stream = MemoryReadStream::Create(std::vector<unsigned char>(
            buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(part.got)));
        return S_OK;
    }
    // Past the first part the indicator is the whole value's length.
    const bool known = part.indicator != SQL_NO_TOTAL;
    const std::uint64_t total = known ? static_cast<std::uint64_t>(part.indicator) : ValueStream::kUnknown;
    ComPtr<ISequentialStream> rest(new ValueStream(row, column, binary, std::move(buffer), part.got, total));
    if (known) {
        length = total;
        stream = std::move(rest);
        return S_OK;
    }
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    return SpillStream(rest.Get(), ValueStream::kUnknown, folder.string(), stream, length);
}

}  // namespace tq::db::odbc
