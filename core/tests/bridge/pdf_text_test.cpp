#include "bridge/pdf_text.h"
#include <gtest/gtest.h>
TEST(PdfText, Placeholder) {}
