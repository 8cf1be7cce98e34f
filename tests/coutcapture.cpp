/*
 * Lends std::cout a string buffer, and restores the original before that buffer dies.
 */
#include "coutcapture.h"

CoutCapture::CoutCapture() : original{std::cout.rdbuf(buffer.rdbuf())} {}

CoutCapture::~CoutCapture()
{
    std::cout.rdbuf(original);
}

std::string CoutCapture::take()
{
    std::string text = buffer.str();
    buffer.str({});
    return text;
}
