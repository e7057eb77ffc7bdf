/*
 * Tests that ReadSelectShape sorts a statement into one of three forms: a single-table select of
 * plain column names, a bare name list without one table, or anything else. For the first two
 * forms it fills a SelectShape with each name as written and unquoted, the table, the trailing
 * text, and the offsets where the column list and the statement end. Each case runs through
 * ReadSelectShape, and its fields are compared only when the form is not Other.
 * CountParameterMarkers is checked separately to count only the "?" markers that sit outside
 * quotes.
 */
#include <gtest/gtest.h>

#include "platform/crt/utf.h"
#include "platform/dataaccess/selectshape.h"

namespace tq::db {
namespace {

// Joins the written form of every name with "|" after Narrow, so a whole column list compares as
// one string. {a, b} gives "a|b", and an empty list gives "", which is how a "*" list reads back.
std::string Join(const std::vector<SqlName>& names) {
    std::string out;
    for (const SqlName& n : names) out += (out.empty() ? "" : "|") + Narrow(n.written);
    return out;
}

TEST(SelectShape, ReadsTheShapeEveryBackendLooksInto) {
    // Blanks and trailing ";" are trimmed from rest. A "*" list yields no columns. A word after
    // the table, as in "t x", lands in rest rather than in the table. For the Other cases the
    // three strings are never compared.
    struct Case {
        std::u16string sql;
        SelectForm form;
        std::string columns;  // as written, "|" between them
        std::string table;
        std::string rest;
    } cases[] = {
        {u"SELECT AttributeID, OID, Attribute FROM tblQAttributes130", SelectForm::SingleTable,
         "AttributeID|OID|Attribute", "tblQAttributes130", ""},
        {u"  select a,b from t where ( k = ? ) ;; ", SelectForm::SingleTable, "a|b", "t", "where ( k = ? )"},
        {u"SELECT * FROM main.t ORDER BY x LIMIT 3", SelectForm::SingleTable, "", "main.t",
         "ORDER BY x LIMIT 3"},
        {u"SELECT*FROM t", SelectForm::SingleTable, "", "t", ""},
        {u"SELECT\ta\r\nFROM\nt\n", SelectForm::SingleTable, "a", "t", ""},
        {u"SELECT t . a, \"b\"\"c\", [d e], `f` FROM \"My Table\"", SelectForm::SingleTable,
         "t.a|\"b\"\"c\"|[d e]|`f`", "\"My Table\"", ""},
        {u"SELECT a$1, b#2, \u00fc FROM s.t", SelectForm::SingleTable, "a$1|b#2|\xc3\xbc", "s.t", ""},
        {u"SELECT a FROM t x", SelectForm::SingleTable, "a", "t", "x"},
        {u"SELECT a FROM \"t\"WHERE k = 1", SelectForm::SingleTable, "a", "\"t\"", "WHERE k = 1"},
        // Names, but no single table after FROM.
        {u"SELECT a, b, c FROM t, u", SelectForm::List, "a|b|c", "", ""},
        {u"SELECT a FROM (SELECT a FROM t)", SelectForm::List, "a", "", ""},
        {u"SELECT a FROM t.", SelectForm::List, "a", "", ""},
        {u"SELECT a FROM \"t", SelectForm::List, "a", "", ""},
        {u"SELECT a FROM t; DELETE FROM t", SelectForm::List, "a", "", ""},
        // Not the shape: expressions, aliases, keywords, other statements.
        {u"SELECT a + 1 FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT COUNT(*), 0, NULL FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT 1 FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT a AS x FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT DISTINCT a FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT t.* FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT a, FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT FROM t", SelectForm::Other, "", "", ""},
        {u"SELECT a", SelectForm::Other, "", "", ""},
        {u"SELECTa FROM t", SelectForm::Other, "", "", ""},
        {u"INSERT INTO t (a) VALUES (1)", SelectForm::Other, "", "", ""},
        {u"", SelectForm::Other, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.sql));
        // A fresh shape per case, so nothing from an earlier statement can satisfy a later
        // comparison.
        SelectShape shape;
        const SelectForm form = ReadSelectShape(c.sql, shape);
        EXPECT_EQ(form, c.form);
        // The shape's contents after an Other result are not checked, so the test makes no claim
        // about what ReadSelectShape leaves in them.
        if (form == SelectForm::Other) continue;
        EXPECT_EQ(Join(shape.columns), c.columns);
        EXPECT_EQ(Narrow(shape.table.written), c.table);
        EXPECT_EQ(Narrow(shape.rest), c.rest);
    }
}

TEST(SelectShape, GivesNamesUnquotedAndWhereTheStatementsPartsEnd) {
    const std::u16string sql = u"SELECT x.a, \"b\"\"c\" , [d e]  FROM \"s\".`t u` WHERE a = 1 ; ";
    SelectShape shape;
    ASSERT_EQ(ReadSelectShape(sql, shape), SelectForm::SingleTable);
    ASSERT_EQ(shape.columns.size(), 3u);
    EXPECT_EQ(shape.columns[0].parts, (std::vector<std::u16string>{u"x", u"a"}));
    EXPECT_EQ(shape.columns[1].parts, (std::vector<std::u16string>{u"b\"c"}));
    EXPECT_EQ(shape.columns[2].parts, (std::vector<std::u16string>{u"d e"}));
    EXPECT_EQ(shape.table.parts, (std::vector<std::u16string>{u"s", u"t u"}));
    // The list ends after its last name; the statement before its ";".
    EXPECT_EQ(sql.substr(0, shape.listEnd), u"SELECT x.a, \"b\"\"c\" , [d e]");
    EXPECT_EQ(sql.substr(0, shape.end), u"SELECT x.a, \"b\"\"c\" , [d e]  FROM \"s\".`t u` WHERE a = 1");
    // RestStartsWith ignores case but needs the whole word: "WHER" is a prefix of the rest's first
    // word, not the word, so it fails.
    EXPECT_TRUE(shape.RestStartsWith(u"WHERE"));
    EXPECT_TRUE(shape.RestStartsWith(u"where"));
    EXPECT_FALSE(shape.RestStartsWith(u"WHER"));
    EXPECT_FALSE(shape.RestStartsWith(u"ORDER"));

    ASSERT_EQ(ReadSelectShape(u"SELECT * FROM t", shape), SelectForm::SingleTable);
    // listEnd is an offset into the statement, and 8 is just past the "*" in "SELECT * FROM t".
    // The list still ends after the star even though no columns are stored.
    EXPECT_EQ(shape.listEnd, 8u);
    EXPECT_TRUE(shape.columns.empty());
    EXPECT_FALSE(shape.RestStartsWith(u"WHERE"));
}

TEST(SelectShape, CountsParameterMarkersOutsideQuotes) {
    EXPECT_EQ(CountParameterMarkers(u"SELECT a FROM t"), 0u);
    EXPECT_EQ(CountParameterMarkers(u"SELECT a FROM t WHERE ( k = ? )"), 1u);
    // The "?" in double quotes and the one in single quotes are skipped, leaving only the bare
    // markers after k and j.
    EXPECT_EQ(CountParameterMarkers(u"SELECT \"?\" FROM t WHERE a = '?' AND k = ? OR j = ?"), 2u);
}

}  // namespace
}  // namespace tq::db
