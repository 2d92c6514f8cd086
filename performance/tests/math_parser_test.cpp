/*
 * Feeds expressions to CMathParser and checks the value or the exception that comes out. Evaluate
 * parses on demand, so the short path is SetExpression followed by Evaluate; the later tests call
 * Parse themselves or reuse one parser to see what survives a variable change or a failed parse.
 * Errors arrive as CParserException, whose message and expression text are both compared exactly.
 */
#include "performance/math_parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

namespace brellix::system::performance {
namespace {

// Uses a new parser for each call, so no variable or setting carries over from one case to the
// next.
double evaluate(const std::string& text) {
  CMathParser parser;
  parser.SetExpression(text);
  return parser.Evaluate();
}

TEST(MathParser, EvaluatesPrecedenceAssociativityAndFunctions) {
  // Compared bit for bit with the parser's Pi. This pattern lies seven steps below the double
  // nearest to pi, which ends in 2D18, so putting M_PI here would fail the case.
  const double kPi = std::bit_cast<double>(std::uint64_t{0x400921FB54442D11});
  struct Case {
    const char* text;
    double expected;
  };
  // Powers group from the left: 2^3^2 is 8^2 = 64. The remainder rounds its operands down first,
  // so (-7.5) % 2 is -8 % 2 = 0, whereas -7.5 % 2 takes 7 % 2 = 1 before the sign and gives -1.
  // Bracket kinds may be mixed, unset variables count as 0, and = compares exactly, so 0.1+0.2=0.3
  // is false.
  const Case cases[] = {
      {"[1+2}*{3]", 9},    {"sin(0) + Pi", kPi}, {"x + y", 0},          {"2^3^2", 64},
      {"-2^2", -4},        {"2*-3", -6},         {"2^-1", 0.5},         {"-2+3", 1},
      {"!0=1", 1},         {"!0&0", 0},          {"1E-3*2", 0.002},     {".5E-3*2", 0.001},
      {"1E+2+1", 101},     {"0.1+0.2=0.3", 0},   {"1=1.0", 1},          {"1<>2", 1},
      {"2>=2", 1},         {"7.9 % 3", 1},       {"(-7) % 3", -1},      {"(-7.5) % 2", 0},
      {"-7.5 % 2", -1},    {"IF(0, 1, 2)", 2},   {"AVG(1, 2, 6)", 3},   {"MIN(3, 1, 2)", 1},
      {"MAX(3, 7, 2)", 7}, {"TRUNC(-2.7)", -2},  {"SIGN(-4)", -1},      {"--5", 5},
      {"- 5", -5},         {"  1 + 2  ", 3},     {"SUM(1,2,3)", 6},     {"POW(2, 10)", 1024},
      {"MOD(7, 4)", 3},    {"LOGN(8, 2)", 3},    {"A1E5", NAN},         {"2<3<1", 0},
      {"1|0", 1},          {"SQR(3)", 9},        {"INTPOW(2, 2.9)", 4}, {"((2))*(3)", 6},
      {"-(1+2)*2", -6},    {"10/4", 2.5},        {"2>1&3>2", 1},        {"1.5E2", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // NaN equals nothing, not even itself, so it cannot be a comparable result and serves as the
    // mark for "must throw".
    if (std::isnan(c.expected)) {
      // A name that looks like a number with an exponent is no variable.
      EXPECT_THROW(evaluate(c.text), CParserException);
      continue;
    }
    try {
      EXPECT_EQ(evaluate(c.text), c.expected);
    } catch (const CParserException& e) {
      ADD_FAILURE() << e.GetMessage();
    }
  }
}

TEST(MathParser, ReportsErrorsWithTheirTexts) {
  struct Case {
    std::string text;
    std::string message;
    std::string expression;
  };
  // One character more than the 255 a name may have.
  const std::string longName(256, 'A');
  // IF evaluates all its arguments, so the division in the branch not taken still throws. 5 % 0.5
  // divides by zero because 0.5 is rounded down to 0. The evaluation errors, such as a division by
  // zero, carry an empty expression text.
  const Case cases[] = {
      {"", "Expression is empty.", ""},
      {"( )", "Syntax error in expression ( )", "( )"},
      {"1+", "Syntax error in <1+> in expression <1+>", "1+"},
      {"(1+2", "Brackets do not match in expression (1+2", "(1+2"},
      {"1!=2", "Syntax error in <1!=2> in expression <1!=2>", "1!=2"},
      {"5 % 0.5", "Division by Zero", ""},
      {"1/0", "Division by Zero", ""},
      {"IF(0, 1, 1/0)", "Division by Zero", ""},
      {"MAX()", "Syntax error in expression MAX()", ""},
      {"POW(2)", "Function POW does not take 1 parameters. POW takes 2 parameters.", "POW(2)"},
      {"SIN(1,2)", "Syntax error in <1,2> in expression <SIN(1,2)>", "1,2"},
      {"FOO(1)", "Syntax error in <FOO(1)> in expression <FOO(1)>", "FOO(1)"},
      {"SQRT(-1)", "Error: value for square root must be greater than or equal to zero.", ""},
      {"---5", "Syntax error in <---5> in expression <---5>", "---5"},
      {"2X", "Syntax error in <2X> in expression <2X>", "2X"},
      {"COTAN(0)", "Division by Zero", ""},
      {"1/(1E400)", "INFINITY encountered.", ""},
      {longName + "(1)",
       "Function name in " + longName + "(1) is too long. Maximum possible name length is 255.",
       longName + "(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      double value = evaluate(c.text);
      ADD_FAILURE() << "no error, value " << value;
    } catch (const CParserException& e) {
      EXPECT_EQ(e.GetMessage(), c.message);
      EXPECT_EQ(e.GetExpression(), c.expression);
    }
  }
}

TEST(MathParser, RegistrationRulesAndVariableUpdates) {
  CMathParser parser;
  try {
    // Names are matched without regard to case, so this collides with the built-in SQR. The null
    // function pointer is never called, as the registration is refused.
    parser.AddFunction("sqr", nullptr, 1);
    ADD_FAILURE();
  } catch (const CParserException& e) {
    EXPECT_EQ(e.GetMessage(), "Function sqr already exists.");
  }
  try {
    parser.SetVariable("2X", 1);
    ADD_FAILURE();
  } catch (const CParserException& e) {
    EXPECT_EQ(e.GetMessage(), "2X is not a valid function or variable name.");
  }
  try {
    parser.SetVariable(std::string(256, 'v'), 1);
    ADD_FAILURE();
  } catch (const CParserException& e) {
    EXPECT_EQ(e.GetMessage(), std::string(256, 'v') +
                                  " is too long. Maximum possible function or variable name "
                                  "length is 255.");
  }

  parser.SetExpression("X*2");
  EXPECT_EQ(parser.Evaluate(), 0);
  parser.SetVariable("x", 5);
  // A new variable value needs no new parse: the existing tree gives 5 * 2 = 10 on the next
  // evaluation.
  EXPECT_FALSE(parser.NeedsParse());
  EXPECT_EQ(parser.Evaluate(), 10);

  // A failed parse leaves no tree and fails again on the next evaluation.
  parser.SetExpression("1+");
  EXPECT_THROW(parser.Evaluate(), CParserException);
  EXPECT_FALSE(parser.HasTree());
  EXPECT_THROW(parser.Evaluate(), CParserException);
}

TEST(MathParser, FoldsConstantsWhenOptimising) {
  CMathParser parser;
  parser.SetOptimize(true);
  parser.SetExpression("1/0");
  EXPECT_THROW(parser.Parse(), CParserException);  // folding evaluates at parse time
  parser.SetExpression("RND(1000)+X");
  parser.Parse();
  double first = parser.Evaluate();
  // RND(1000) has a constant argument and is folded to one number during Parse, so repeated
  // evaluations agree. Without folding each call could draw a new number.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(parser.Evaluate(), first);
}

TEST(MathParser, RefusesNestingDeeperThanTheLimitInsteadOfOverflowingTheStack) {
  std::string chain = "1";
  // The limit concerns nesting, not length: a hundred additions in a row still evaluate, to 1 +
  // 100 = 101.
  for (int i = 0; i < 100; ++i) chain += "+1";
  EXPECT_EQ(evaluate(chain), 101);

  std::string deep(100000, '-');
  deep += "1";
  EXPECT_THROW(evaluate(deep), CParserException);
  std::string deepCalls;
  // The brackets are balanced and the calls are valid, so the depth limit is the reason left for
  // refusing the text.
  for (int i = 0; i < 5000; ++i) deepCalls += "ABS(";
  deepCalls += "1" + std::string(5000, ')');
  try {
    evaluate(deepCalls);
    ADD_FAILURE();
  } catch (const CParserException& e) {
    EXPECT_NE(e.GetMessage().find("nested deeper than 256 levels"), std::string::npos)
        << e.GetMessage();
  }
}

}  // namespace
}  // namespace brellix::system::performance
