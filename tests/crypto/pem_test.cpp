/*
 * Tests reading and writing PEM text. A table of texts drives pem_sections, the scanner that
 * yields label and decoded body; first_private_key and certificates are then checked for how they
 * pick sections by label, and to_pem for round trips through pem_sections. Bodies are mostly short
 * words, so the expected values can be read directly.
 */
#include "crypto/pem.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Plain text takes the place of DER here, which works as long as the PEM functions hand the
// decoded bytes on without parsing them.
Der bytes(std::string_view s) { return Der(s.begin(), s.end()); }

// "hello" in base64 is aGVsbG8=, "world!" is d29ybGQh.
struct SectionsCase {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;  // label, decoded body

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // whole struct.
    friend void PrintTo(const SectionsCase& c, std::ostream* os) { *os << c.name; }
};

class PemSectionsTest : public ::testing::TestWithParam<SectionsCase> {};

TEST_P(PemSectionsTest, FindsWellFormedSectionsInOrder) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const PemSection& s : pem_sections(GetParam().text)) {
        found.emplace_back(s.label, std::string(s.der.begin(), s.der.end()));
    }
    // Comparing whole vectors also catches wrong order, duplicates and sections that should have
    // been skipped.
    EXPECT_EQ(found, GetParam().expected);
}

// A rejected section must not end the scan, so several cases put a good section after a bad one
// and expect just the good one. Body lines are joined before decoding: d29y and bGQh give
// "world!". Without its padding, aGVsbG8 has 7 characters, which is not a multiple of four.
INSTANTIATE_TEST_SUITE_P(
    Cases, PemSectionsTest,
    ::testing::Values(
        SectionsCase{"two_sections_with_text_around",
                     "preamble\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\nbetween\n"
                     "-----BEGIN B B-----\nd29y\nbGQh\n-----END B B-----\ntrailer",
                     {{"A", "hello"}, {"B B", "world!"}}},
        SectionsCase{"crlf_and_trailing_blanks",
                     "-----BEGIN A-----\r\naGVs bG8=  \r\n-----END A-----  \r\n",
                     {{"A", "hello"}}},
        SectionsCase{"no_final_newline", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {{"A", "hello"}}},
        SectionsCase{"bad_base64_skipped",
                     "-----BEGIN A-----\naGV$bG8=\n-----END A-----\n-----BEGIN B-----\nd29ybGQh\n-----END B-----\n",
                     {{"B", "world!"}}},
        SectionsCase{"padding_inside_skipped",
                     "-----BEGIN A-----\naGVsbG8=d29ybGQh\n-----END A-----\n", {}},
        SectionsCase{"length_not_multiple_of_four_skipped", "-----BEGIN A-----\naGVsbG8\n-----END A-----\n", {}},
        SectionsCase{"mismatched_end_label_skipped",
                     "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n-----BEGIN C-----\nd29ybGQh\n-----END C-----\n",
                     {{"C", "world!"}}},
        SectionsCase{"unterminated_section_abandoned_by_next_begin",
                     "-----BEGIN A-----\naGVsbG8=\n-----BEGIN B-----\nd29ybGQh\n-----END B-----\n",
                     {{"B", "world!"}}},
        SectionsCase{"missing_end", "-----BEGIN A-----\naGVsbG8=\n", {}},
        SectionsCase{"encapsulated_headers_skipped",
                     "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGVsbG8=\n-----END A-----\n", {}},
        SectionsCase{"empty_body_skipped", "-----BEGIN A-----\n-----END A-----\n", {}},
        SectionsCase{"boundary_not_at_line_start_ignored", " -----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstPrivateKey, TakesTheFirstKeySectionOfAnyAcceptedForm) {
    // These three carry labels that must not count as a usable private key. Placed before a key
    // they have to be passed over, and on their own they give nullopt.
    const std::string cert = to_pem("CERTIFICATE", bytes("cert"));
    const std::string spki = to_pem("PUBLIC KEY", bytes("public"));
    const std::string encrypted = to_pem("ENCRYPTED PRIVATE KEY", bytes("sealed"));
    const struct {
        std::string text;
        std::optional<PrivateKeyDer> expected;
    } cases[] = {
        {cert + to_pem("PRIVATE KEY", bytes("p8")), PrivateKeyDer{PrivateKeyForm::pkcs8, bytes("p8")}},
        {to_pem("RSA PRIVATE KEY", bytes("p1")) + to_pem("PRIVATE KEY", bytes("p8")),
         PrivateKeyDer{PrivateKeyForm::pkcs1, bytes("p1")}},
        {spki + to_pem("EC PRIVATE KEY", bytes("sec1")), PrivateKeyDer{PrivateKeyForm::sec1, bytes("sec1")}},
        {cert + spki + encrypted, std::nullopt},
        {"not PEM at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_private_key(c.text), c.expected) << c.text;
}

TEST(Certificates, KeepsFileOrderAndSkipsOtherSections) {
    // The broken certificate's body is four characters long, so its length is fine and it has to
    // be refused for its characters. The intermediate after it must still be found.
    const std::string text = to_pem("CERTIFICATE", bytes("leaf")) + to_pem("PRIVATE KEY", bytes("key")) +
                             "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                             to_pem("CERTIFICATE", bytes("intermediate"));
    EXPECT_THAT(certificates(text), ElementsAre(bytes("leaf"), bytes("intermediate")));
}

TEST(ToPem, RoundTripsEveryTailLengthInLinesOf64) {
    // Sizes 1 to 100 cover each padding length and the line breaks: 48 bytes fill one line of 64
    // characters, 49 need a second and 97 a third. Size 0 is left out because pem_sections skips
    // an empty body.
    for (std::size_t size = 1; size <= 100; ++size) {
        Der der(size);
        // As 37 is odd, bytes do not repeat within 256 positions, so lost or swapped bytes show
        // up.
        for (std::size_t i = 0; i < size; ++i) der[i] = static_cast<unsigned char>(i * 37 + size);
        const std::string pem = to_pem("X", der);

        EXPECT_THAT(pem_sections(pem), ElementsAre(AllOf(Field(&PemSection::label, "X"), Field(&PemSection::der, der))))
            << size;
        std::size_t start = 0;
        while (start < pem.size()) {
            const std::size_t end = pem.find('\n', start);
            // Requires a newline at the end of the last line too. It must be fatal: npos + 1 wraps
            // to 0, and the loop would start over for ever.
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 64u) << size;
            start = end + 1;
        }
    }
}

}  // namespace
}  // namespace tarnwick::crypto
