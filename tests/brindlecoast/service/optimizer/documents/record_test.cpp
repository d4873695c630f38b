#include <gtest/gtest.h>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/documents.hpp"

namespace documents = brindlecoast::service::optimizer::documents;
using brindlecoast::core::Json;

namespace {

// The envelope's members stand in a fixed order, and its digest and byte
// count cover the bytes exactly as supplied (a byte-order mark included).
TEST(IngestionRecord, EnvelopeOrderAndDigestOfTheSuppliedBytes) {
  auto record = documents::ingestion_record("\xef\xbb\xbfhi", "text/plain", Json::object({{"kind", Json("source")}}));
  EXPECT_EQ(brindlecoast::core::dumps(Json(record)),
            "{\"schema\":\"pelmora.ingestion.v1\","
            "\"source_sha256\":\"7611e336d2b333aa772acee003373474c86cd9ce975c10d66a4b0156e8641dca\","
            "\"source_bytes\":5,\"media_type\":\"text/plain\",\"view\":{\"kind\":\"source\"}}");
}

// Failures of every reader are invalid input to a caller, message unchanged.
TEST(IngestionRecord, ReaderFailuresAreInvalidValues) {
  try {
    throw documents::PdfError("encrypted or oversized PDF");
  } catch (const brindlecoast::core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "encrypted or oversized PDF");
    EXPECT_EQ(e.code(), "pdf_error");
  }
}

}  // namespace
