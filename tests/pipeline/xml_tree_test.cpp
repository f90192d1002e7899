/*
 * Holds the quick XML reader to Expat's behaviour. The same bodies go through ReadXmlTreeQuickly,
 * ReadXmlTreeWithExpat and DecodeXmlTree, which tries the first and falls back to the second;
 * Outcome turns each result into text so that trees and error messages can be compared alike.
 * Expat's answer is the reference, so the tables state only whether the quick reader takes a body,
 * not what the tree looks like. The later tests watch cost, budget and arena use on large bodies.
 */
#include "pipeline/xml_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/json_writer.h"

namespace tovalo::pipeline {
namespace {

std::string Outcome(const Result<Value>& tree) {
  // The prefix keeps a failure from being mistaken for a document with the same text, and carries
  // the message into the comparison, so two readers agree only if they fail in the same words.
  if (!tree) return "error: " + tree.error().message();
  auto json = core::ToJson(*tree);
  return json ? *json : "unwritable: " + json.error().message();
}

std::string WithExpat(std::string_view body) {
  // Without a limit the outcome depends on the body alone.
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  return Outcome(ReadXmlTreeWithExpat(body, budget));
}

// An element with `count` attributes a0, a1, ... and then `more`.
std::string ManyAttributes(int count, std::string_view more) {
  // The tag is left open so that more lands inside it; more must therefore start with a space. A
  // count of 2 and " b='x'" give <r><e a0='0' a1='1' b='x'/></r>.
  std::string body = "<r><e";
  for (int i = 0; i < count; ++i) body += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  body += more;
  body += "/></r>";
  return body;
}

// The quick reader takes the documents APIs send, and whatever it takes it
// reads as Expat does; everything else, every fault above all, it leaves to
// Expat, whose verdict and message then stand.
TEST(XmlTreeTest, QuickReaderReadsWhatExpatReadsOrGivesUp) {
  // A false in quick does not mean the body is faulty: a document type, a byte order mark or a DEL
  // character is left to Expat as well, whatever it then decides. Bodies are std::string so that
  // one can hold a NUL byte. The rows with 20 attributes separate two cases: y:a3 beside a3 shares
  // only the local name and is taken, while a second a7 is a true duplicate and is left to Expat.
  const struct {
    const char* name;
    std::string body;
    bool quick;  // whether the quick reader takes it
  } cases[] = {
      // Taken.
      {"records", "<r><i k='1' n=\"x\">a</i><i><v>2</v><v/></i>tail</r>", true},
      {"declarations", "<?xml version='1.0'?><a>1</a>", true},
      {"declaration in full", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone='no' ?>\n<a/>",
       true},
      {"declaration spaced", "<?xml \tversion = '1.0'\nencoding= 'UTF-8'?><a/>", true},
      {"comments in the prolog and content", "<!-- c --> <a>x<!-- - -->y<!---->z</a>", true},
      {"references", "<a b='&lt;&#65;&#x42;&amp;&quot;&apos;&gt;'>&#x10FFFF;&#233;&#xe9;</a>",
       true},
      {"line ends in text", "<a>x\r\ny\rz\n</a>", true},
      {"line ends and tabs in attributes", "<a b='1\r\n2\r3\n4\t5' c='&#10;&#13;&#9;'/>", true},
      {"CDATA sections", "<a>x<![CDATA[ <&>]] ]\r\n ]]>y<![CDATA[]]></a>", true},
      {"wide characters", "<a n='\xC3\xA9\xE2\x82\xAC'>\xF0\x9F\x98\x80 \xEF\xBF\xBD</a>", true},
      {"names", "<a:b x-y.z_1='1' p:q='2'><_c/><A9.-:/></a:b>", true},
      {"quotes and brackets in text", "<a>\"'] ]] ]>x</a>", true},
      {"quotes inside quotes", "<a b=\"'\" c='\"'/>", true},
      {"space in end tags", "<a><b></b \n></a  >", true},
      {"what follows the root is not read", "<a/><b>\x01&junk;", true},
      {"prefixes repeat a local name", ManyAttributes(20, " y:a3='later' z:a19='last'"), true},
      {"processing instructions", "<a>x<?pi x ? >?>y<?p-i.2?></a>", true},
      {"processing instructions in the prolog",
       "<?xml version='1.0'?><?xml-stylesheet href='s.xsl'?><?pi\n?><a/>", true},
      // Left to Expat.
      {"document type", "<!DOCTYPE a><a/>", false},
      {"instruction named xml", "<a><?xml version='1.0'?></a>", false},
      {"instruction named XmL", "<a><?XmL x?></a>", false},
      {"instruction target with a colon", "<a><?p:i x?></a>", false},
      {"instruction without space", "<a><?pi?x?></a>", false},
      {"control in an instruction", "<a><?pi \x01?></a>", false},
      {"unclosed instruction", "<a><?pi x", false},
      {"declared entity", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false},
      {"byte order mark", "\xEF\xBB\xBF<a/>", false},
      {"declaration not at the start", " <?xml version='1.0'?><a/>", false},
      {"other version", "<?xml version='1.1'?><a/>", false},
      {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", false},
      {"declaration without space", "<?xml version='1.0'encoding='UTF-8'?><a/>", false},
      {"declaration out of order", "<?xml encoding='UTF-8' version='1.0'?><a/>", false},
      {"wide names", "<\xC3\xA9/>", false},
      {"wide attribute names", "<a \xC3\xA9='1'/>", false},
      {"colon first", "<:a/>", false},
      {"empty body", "", false},
      {"comments only", "<!-- x -->", false},
      {"text before the root", "x<a/>", false},
      {"mismatched end tag", "<a><b></a>", false},
      {"unclosed root", "<a><b/>", false},
      {"unclosed tag", "<a", false},
      {"unquoted attribute", "<a k=1/>", false},
      {"attributes run together", "<a b='1'c='2'/>", false},
      {"duplicate attribute", "<a b='1' b='2'/>", false},
      {"duplicate among many attributes", ManyAttributes(20, " a7='again'"), false},
      {"'<' in a value", "<a b='<'/>", false},
      {"broken empty tag", "<a/ >", false},
      {"undefined entity", "<a>&nbsp;</a>", false},
      {"entity without end", "<a>&amp</a>", false},
      {"upper-case X", "<a>&#X41;</a>", false},
      {"empty references", "<a>&#;&#x;</a>", false},
      {"reference to NUL", "<a>&#0;</a>", false},
      {"reference to a control", "<a>&#1;</a>", false},
      {"reference to a surrogate", "<a>&#xD800;</a>", false},
      {"reference to U+FFFE", "<a>&#xFFFE;</a>", false},
      {"reference beyond U+10FFFF", "<a>&#x110000;</a>", false},
      {"reference to DEL", "<a>&#127;</a>", false},
      {"reference to a C1 control", "<a>&#x85;</a>", false},
      {"']]>' in text", "<a>]]></a>", false},
      {"'--' in a comment", "<a><!-- a -- b --></a>", false},
      {"comment ending in '--->'", "<a><!-- a ---></a>", false},
      {"comment '<!--->'", "<a><!---></a>", false},
      {"unclosed comment", "<a><!-- x", false},
      {"unclosed CDATA", "<a><![CDATA[ x", false},
      {"control in text", "<a>\x01</a>", false},
      {"vertical tab in an attribute", "<a b='\x0B'/>", false},
      {"DEL in text", "<a>\x7F</a>", false},
      {"C1 control in text", "<a>\xC2\x85</a>", false},
      {"overlong", "<a>\xC0\x80</a>", false},
      {"overlong three bytes", "<a>\xE0\x80\x80</a>", false},
      {"surrogate", "<a>\xED\xA0\x80</a>", false},
      {"U+FFFF", "<a>\xEF\xBF\xBF</a>", false},
      {"beyond U+10FFFF", "<a>\xF4\x90\x80\x80</a>", false},
      {"lone continuation byte", "<a>\x80</a>", false},
      {"truncated sequence", "<a>\xE2\x82</a>", false},
      {"invalid UTF-8 in a comment", "<a><!-- \xFF --></a>", false},
      {"NUL in CDATA", std::string("<a><![CDATA[\0]]></a>", 21), false},
  };
  for (const auto& c : cases) {
    core::DecodeBudget budget = core::DecodeBudget::Unlimited();
    // An empty optional means the reader gave up. That is distinct from a Result holding an error,
    // which would be a verdict of its own.
    std::optional<Result<Value>> quick = ReadXmlTreeQuickly(c.body, budget);
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    const std::string expat = WithExpat(c.body);
    if (quick) {
      EXPECT_EQ(Outcome(*quick), expat) << c.name;
    }
    // Checked for every body, taken or not: callers of DecodeXmlTree must not be able to tell
    // which reader answered.
    EXPECT_EQ(Outcome(DecodeXmlTree(c.body)), expat) << c.name;
  }

  // The quick reader goes 1000 elements deep and no further. One more pair around the outside
  // keeps the document well formed, so depth is the only reason left for giving up.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  for (int i = 0; i < 1000; ++i) deep += "</a>";
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  auto quick = ReadXmlTreeQuickly(deep, budget);
  // Fatal, since the next line dereferences the optional.
  ASSERT_TRUE(quick) << "1000 levels are read quickly";
  EXPECT_EQ(Outcome(*quick), WithExpat(deep));
  deep.insert(0, "<a>").append("</a>");
  EXPECT_FALSE(ReadXmlTreeQuickly(deep, budget)) << "a level more is left to Expat";
  EXPECT_EQ(Outcome(DecodeXmlTree(deep)), WithExpat(deep));
}

// A start tag of many attributes costs time in proportion, not squared: a
// hostile body of one tag would otherwise hold a run for hours.
TEST(XmlTreeTest, ATagOfManyAttributesIsReadInOnePass) {
  // One twin for every thousandth attribute, p:a0, p:a1000 and so on up to p:a99000: 100 names
  // that share a local name with an earlier attribute without being duplicates.
  std::string twins;
  for (int i = 0; i < 100000; i += 1000) twins += " p:a" + std::to_string(i) + "='twin'";
  const std::string body = ManyAttributes(100000, twins);
  Result<Value> tree = DecodeXmlTree(body);
  ASSERT_TRUE(tree) << tree.error().message();
  // Find returns null for a missing key, so the root is checked before it is searched; the
  // assertion below then covers both levels.
  const Value* element = tree->Find("r") != nullptr ? tree->Find("r")->Find("e") : nullptr;
  ASSERT_NE(element, nullptr);
  // The tag has 100100 attributes but the tree 100000 entries, because a twin falls on the entry
  // of its local name. The comparison with Expat below settles which value stays.
  EXPECT_EQ(element->entries().size(), 100000u);
  EXPECT_EQ(Outcome(*tree), WithExpat(body));
  const std::string repeated = ManyAttributes(100000, twins + " a5='again'");
  EXPECT_EQ(Outcome(DecodeXmlTree(repeated)), WithExpat(repeated));
  // Makes sure that the two equal outcomes above are the duplicate error and not some other
  // failure that both readers share.
  EXPECT_NE(WithExpat(repeated).find("duplicate attribute"), std::string::npos);
}

// A body past the budget fails with the budget's message either way, and
// the budget is charged once.
TEST(XmlTreeTest, BudgetStopsTheQuickReaderAsItStopsExpat) {
  std::string body = "<r>";
  for (int i = 0; i < 20000; ++i) {
    body += "<item id='" + std::to_string(i) + "'><v>a long enough text</v></item>";
  }
  body += "</r>";
  // Which limits are large enough is left open; each one must only lead both paths to the same
  // outcome.
  for (size_t limit : {size_t{100}, size_t{200000}, size_t{1} << 30}) {
    core::Arena arenaA, arenaB;
    // Each path gets a budget and an arena of its own, or the first read would use up part of what
    // the second is allowed.
    core::DecodeBudget quickBudget(limit), expatBudget(limit);
    Result<Value> quick = DecodeXmlTree(body, quickBudget, &arenaA);
    Result<Value> expat = ReadXmlTreeWithExpat(body, expatBudget, &arenaB);
    EXPECT_EQ(Outcome(quick), Outcome(expat)) << limit;
    if (quick) {
      // Usage is compared only after a success. After a failure the messages must agree, but how
      // much had been charged by then is not checked.
      EXPECT_EQ(quickBudget.used(), expatBudget.used()) << limit;
    }
  }
}

// The quick reader builds into an arena of its own: what it built goes
// into the run's arena when it succeeds, and nothing stays behind when it
// gives up at the very end of a large body.
TEST(XmlTreeTest, AQuickReadThatGivesUpLeavesNothingInTheArena) {
  std::string records;
  for (int i = 0; i < 50000; ++i) {
    records += "<item><id>" + std::to_string(i) + "</id><name>name " + std::to_string(i) +
               "</name></item>";
  }
  const std::string plain = "<r>" + records + "</r>";
  // U+0085 is left to Expat, which takes it; the comment adds nothing.
  const std::string late = "<r>" + records + "<!-- \xC2\x85 --></r>";

  // Reading with Expat alone gives the reference for arena and budget. An abandoned quick read
  // that left its records behind or kept its charges would push the figures below above these.
  core::Arena expatArena;
  core::DecodeBudget expatBudget = core::DecodeBudget::Unlimited();
  ASSERT_TRUE(ReadXmlTreeWithExpat(late, expatBudget, &expatArena));

  // Declared before the tree that lives in it, so it is destroyed after that tree.
  core::Arena arena;
  core::DecodeBudget budget = core::DecodeBudget::Unlimited();
  Result<Value> tree = DecodeXmlTree(late, budget, &arena);
  ASSERT_TRUE(tree);
  // The quick reader has built all 50000 records by the time it meets the comment, so leftovers
  // would show plainly here.
  EXPECT_EQ(arena.reserved(), expatArena.reserved());
  EXPECT_EQ(budget.used(), expatBudget.used());

  core::Arena quickArena;
  core::DecodeBudget quickBudget = core::DecodeBudget::Unlimited();
  Result<Value> quick = DecodeXmlTree(plain, quickBudget, &quickArena);
  ASSERT_TRUE(quick);
  // Read after the quick reader's own arena is gone: the tree lives on in
  // the arena it was handed to.
  EXPECT_EQ(*quick, *tree);
  // Shows that the tree's memory really was handed over to the caller's arena, which would
  // otherwise have reserved nothing.
  EXPECT_GT(quickArena.reserved(), 0u);
}

}  // namespace
}  // namespace tovalo::pipeline
