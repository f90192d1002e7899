/*
 * Parses an XML body with Expat and hands the events to an XmlTreeBuilder, which grows the
 * resulting Value. The entry function owns one parser and one builder per call; the reader class
 * borrows both, and its static handlers find their instance again through Expat's user data
 * pointer. The builder's state steers the parser: a finished root or a recorded failure stops
 * Expat, and the read loop then works out from that state which of the two ended the parse, or
 * whether Expat found a fault itself.
 */
#include "pipeline/xml_expat_reader.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "absl/strings/str_format.h"
#include "core/text.h"
#include "pipeline/xml_tree_builder.h"

namespace tovalo::pipeline {
namespace {

// Reads any document through Expat's events.
class ExpatReader {
 public:
  ExpatReader(XML_Parser parser, detail::XmlTreeBuilder& builder, core::DecodeBudget& budget)
      : parser_(parser), builder_(builder), budget_(budget) {}

  // Good for one document: the parser is not reset, and the handlers must be in place before the
  // first XML_Parse.
  Result<Value> Read(std::string_view data) {
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, OnXmlDecl);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, OnText);
    XML_SetCdataSectionHandler(parser_, OnCdataBoundary, OnCdataBoundary);
    XML_SetDefaultHandler(parser_, OnOther);  // also keeps entities unexpanded
    XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
    XML_SetEntityDeclHandler(parser_, OnEntityDecl);

    // Expat copies what it is given into its own buffer: feeding the body in
    // small pieces keeps that copy small, and a piece it has parsed is never
    // read again (Expat counts lines and columns itself).
    constexpr size_t kPiece = size_t{1} << 20;
    size_t at = 0;
    // The body runs at least once, so an empty document still reaches Expat, as one final piece of
    // length 0, and gets its verdict. A body of 2.5 MiB goes in as 1, 1 and 0.5 MiB, with `last`
    // true only for the third.
    do {
      const size_t length = std::min(kPiece, data.size() - at);
      const bool last = at + length == data.size();
      if (XML_Parse(parser_, data.data() + at, static_cast<int>(length), last) ==
          XML_STATUS_ERROR) {
        // A stop requested by a handler also comes back as XML_STATUS_ERROR. The order matters:
        // first a completed root, which is success, then the builder's message, which Expat's
        // generic "parsing aborted" would otherwise hide.
        if (builder_.done()) break;
        if (builder_.failed()) return Fail(builder_.error());
        if (!builder_.rootSeen() && XML_GetErrorCode(parser_) == XML_ERROR_NO_ELEMENTS) {
          return Fail("EOF");
        }
        return Fail(ReaderError(XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      at += length;
      // Takes the running total, not the size of this piece.
      budget_.Passed(at);
    } while (at < data.size());
    if (!builder_.done()) return Fail("EOF");
    return builder_.TakeTree();
  }

 private:
  static ExpatReader& Self(void* data) { return *static_cast<ExpatReader*>(data); }

  std::string ReaderError(std::string_view what) const {
    // Expat counts columns from 0 and lines from 1, hence the + 1 for the column alone.
    return absl::StrFormat("XML syntax error on line %d, column %d: %s",
                           XML_GetCurrentLineNumber(parser_),
                           XML_GetCurrentColumnNumber(parser_) + 1, what);
  }

  void Stop(std::string message) {
    builder_.Fail(std::move(message));
    XML_StopParser(parser_, XML_FALSE);
  }

  // After every event: a builder that stopped stops Expat too.
  void StopIfFailed() {
    if (builder_.failed()) XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    ExpatReader& self = Self(data);
    // Needed because the encoding given to XML_ParserCreate overrides the declared one: Expat
    // alone would read a body declared as ISO-8859-1 as UTF-8. A declaration without an encoding
    // passes.
    if (encoding != nullptr && !core::EqualsIgnoreAsciiCase(encoding, "UTF-8")) {
      self.Stop(self.ReaderError(absl::StrFormat("unsupported encoding \"%s\"", encoding)));
    }
  }

  static void XMLCALL OnEntityDecl(void* data, const XML_Char* name, int isParameterEntity,
                                   const XML_Char*, int, const XML_Char*, const XML_Char*,
                                   const XML_Char*, const XML_Char*) {
    if (isParameterEntity) return;
    ExpatReader& self = Self(data);
    self.Stop(
        self.ReaderError(absl::StrFormat("entity \"%s\" declared: only the predefined "
                                         "entities are supported",
                                         name)));
  }

  // Expat calls this for an undeclared entity when an external subset or parameter entity
  // reference means the declaration may be elsewhere; otherwise it reports the undefined entity as
  // its own error.
  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int) {
    ExpatReader& self = Self(data);
    self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", name)));
  }

  // Comments, processing instructions, declarations and, since no entity is
  // expanded, references to entities that are not predefined.
  static void XMLCALL OnOther(void* data, const XML_Char* s, int length) {
    ExpatReader& self = Self(data);
    std::string_view text(s, static_cast<size_t>(length));
    if (text.size() > 2 && text.front() == '&' && text.back() == ';') {
      self.Stop(self.ReaderError(absl::StrFormat("undefined entity \"%s\"", text)));
      return;
    }
    self.builder_.Boundary();
    self.StopIfFailed();
  }

  static void XMLCALL OnCdataBoundary(void* data) {
    ExpatReader& self = Self(data);
    self.builder_.Boundary();
    self.StopIfFailed();
  }

  static void XMLCALL OnText(void* data, const XML_Char* s, int length) {
    // Expat may split one run of text over several calls, so no Boundary here. The `false` marks
    // text that does not lie in the caller's body, unlike the views the quick reader passes with
    // `true`.
    Self(data).builder_.Text(std::string_view(s, static_cast<size_t>(length)), false);
  }

  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    ExpatReader& self = Self(data);
    detail::XmlTreeBuilder& builder = self.builder_;
    builder.Boundary();
    // Checked before Start, so the element that would exceed the limit is never opened. The quick
    // reader gives up at the same depth, which leaves the message to this reader.
    if (builder.depth() >= kMaxXmlDepth) {
      self.Stop(
          self.ReaderError(absl::StrFormat("elements nested deeper than %d levels", kMaxXmlDepth)));
      return;
    }
    builder.Start(name, false);
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) builder.Attribute(a[0], a[1]);
    // The result can be ignored: Expat has already refused repeated attribute names, which the
    // quick reader must look for itself.
    builder.EndAttributes();
    self.StopIfFailed();
  }

  static void XMLCALL OnEnd(void* data, const XML_Char*) {
    ExpatReader& self = Self(data);
    self.builder_.Boundary();
    // Whatever follows the root is not read.
    if (self.builder_.End()) XML_StopParser(self.parser_, XML_FALSE);
    self.StopIfFailed();
  }

  XML_Parser parser_;
  detail::XmlTreeBuilder& builder_;
  core::DecodeBudget& budget_;
};

}  // namespace

Result<Value> ReadXmlTreeWithExpat(std::string_view data, core::DecodeBudget& budget,
                                   core::Arena* arena) {
  // The encoding is fixed: a declaration naming another one is refused, and
  // UTF-16 input fails as malformed.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return Fail("XML reader: out of memory");
  detail::XmlTreeBuilder builder(budget, arena);
  Result<Value> tree = ExpatReader(parser, builder, budget).Read(data);
  // Only after Read, which still asks the parser for its error code and position; the messages in
  // `tree` are copies.
  XML_ParserFree(parser);
  return tree;
}

}  // namespace tovalo::pipeline
