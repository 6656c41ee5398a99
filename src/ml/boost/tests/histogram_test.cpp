#include "ml/boost/histogram.h"
#include <gtest/gtest.h>
TEST(Histogram, Placeholder) {}
