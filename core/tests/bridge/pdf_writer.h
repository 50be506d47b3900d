// A tiny PDF writer for the tests: pages of text lines in Helvetica, or a
// page with a drawn square and no text.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace brelvane::testing {

// Each page: its lines; none for a page that holds only a drawing.
inline std::string make_pdf(const std::vector<std::optional<std::vector<std::string>>>& pages)
{
    // An object's number is its index here plus one, so the push order fixes the references: 1
    // catalog, 2 page tree, 3 font, then a page and its content in turn.
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page i becomes object 4 + 2i and its content 5 + 2i, so two pages give the kids "4 0 R 6 0 R
    // ".
    for (size_t i = 0; i < pages.size(); ++i)
        kids += fmt::format("{} 0 R ", 4 + 2 * i);
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        std::string content;
        if (pages[i]) {
            content = "BT /F1 6 Tf 7 TL 20 780 Td\n";
            for (const auto& line : *pages[i]) {
                std::string escaped;
                for (char c : line) {
                    // These three characters have a meaning inside a PDF literal string, so "a(b)"
                    // must be written as "a\(b\)".
                    if (c == '(' || c == ')' || c == '\\')
                        escaped += '\\';
                    escaped += c;
                }
                content += fmt::format("({}) Tj T*\n", escaped);
            }
            content += "ET\n";
        } else {
            content = "0 0 1 rg 100 100 200 200 re f\n";
        }
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
            5 + 2 * i));
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so the offset points at the first byte of its "N 0
        // obj" line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    size_t xref = pdf.size();
    // One entry more than there are objects, for the reserved object 0. Entries are exactly 20
    // bytes long, hence the ten padded digits and the space before the newline.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (size_t offset : offsets)
        pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

}  // namespace brelvane::testing
