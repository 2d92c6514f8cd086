/*
 * Turns a text formula into a tree of nodes and computes its value. Parse normalises case and
 * brackets, then BuildNode cuts the text at its loosest operator or recognises a call, and
 * recurses on the pieces until numbers and names remain. Evaluating the root walks the tree, and
 * each inner node passes its operand values to a plain callback. Variable nodes point into the
 * parser's own storage, so new values take effect without parsing again, but the tree has to be
 * dropped before the variables are. Errors in the text or the arithmetic leave as
 * CParserException.
 */
#include "performance/math_parser.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace brellix::system::performance {
namespace {

constexpr char kDivisionByZero[] = "Division by Zero";
constexpr char kInfinity[] = "INFINITY encountered.";

// The cast to signed char makes bytes from 0x80 up negative, so they count as blank too and are
// trimmed from the ends of a text along with spaces, tabs and line breaks.
bool isBlankOrControl(char c) { return static_cast<signed char>(c) <= 32; }
bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Lower-case letters are missing here on purpose: every text reaches these tests after
// toUpperAscii.
bool isNameStart(char c) { return isUpperLetter(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// Works on ASCII letters alone and ignores the locale, so names compare the same on every machine.
std::string toUpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Index of the first bracket mismatch, or npos when the brackets balance.
std::size_t bracketMismatch(const std::string& text) {
  long depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth < 0) return i;
  }
  // Unclosed brackets have no single offending position, so the end of the text stands for them:
  // "(1" gives 2, while "1)" gives 1 from the loop above.
  return depth > 0 ? text.size() : std::string::npos;
}

std::string trimControl(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlankOrControl(text[begin])) ++begin;
  while (end > begin && isBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Unlike trimControl this strips spaces alone. BuildNode uses it between bracket layers, so that
// "( (1) )" loses both pairs in one loop.
std::string trimSpaces(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// A whole decimal number: optional sign, digits with an optional point (digits on at least one
// side), optional exponent with optional sign and digits. Other strtod forms (inf, nan, hex)
// are not numbers here.
bool parseNumber(const std::string& s, double& value) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  // Refuses a lone sign or point, while "5." and ".5" both pass with one digit counted.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exponentDigits;
    // An exponent without digits makes the whole text a non-number, so "2E" can still be looked up
    // as something else or end as a syntax error.
    if (exponentDigits == 0) return false;
  }
  if (i != s.size()) return false;
  // The checked form is one strtod accepts in every locale that uses "." as the point; the
  // programs never change LC_NUMERIC.
  value = std::strtod(s.c_str(), nullptr);
  return true;
}

// Truncation toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t toInt32(double x) {
  // The range is tested before the cast because converting NaN or an out-of-range double to an
  // integer is undefined behaviour in C++.
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// The engine belongs to the calling thread and is seeded once per thread, so parsers on different
// threads need no lock to draw numbers. The result lies in 0 to 32767.
int randomUpTo32767() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<int>(engine() % 32768);
}

[[noreturn]] void raise(const char* message) { throw CParserException(message); }

// Remainder of the two values after each is rounded down to a 32-bit integer: 7.9 and 2.5 become 7
// and 2 and give 1. The sign follows the dividend, so -7.5 and 3 become -8 and 3 and give -2.
double remainderOf(double a, double b) {
  if (std::isinf(a)) raise(kInfinity);
  std::int32_t ia = toInt32(std::floor(a));
  std::int32_t ib = toInt32(std::floor(b));
  // Tests the rounded divisor, so 0.5 counts as zero as well. NaN also lands here, because toInt32
  // turns it into 0.
  if (ib == 0) raise(kDivisionByZero);
  if (std::isinf(b)) raise(kInfinity);
  if (ib == -1) return 0;  // INT32_MIN % -1 overflows
  return ia % ib;
}

// Operators.
double opOr(CMathParser&, const double* a, int) { return (a[0] != 0 || a[1] != 0) ? 1 : 0; }
// Both operands have been computed before the callback runs, so there is no short circuit: an
// error in the right operand surfaces even when the left one is 0.
double opAnd(CMathParser&, const double* a, int) { return (a[0] != 0 && a[1] != 0) ? 1 : 0; }
double opEqual(CMathParser&, const double* a, int) { return a[0] == a[1] ? 1 : 0; }
double opNotEqual(CMathParser&, const double* a, int) { return a[0] != a[1] ? 1 : 0; }
double opLess(CMathParser&, const double* a, int) { return a[0] < a[1] ? 1 : 0; }
double opLessEqual(CMathParser&, const double* a, int) { return a[0] <= a[1] ? 1 : 0; }
double opGreater(CMathParser&, const double* a, int) { return a[0] > a[1] ? 1 : 0; }
double opGreaterEqual(CMathParser&, const double* a, int) { return a[0] >= a[1] ? 1 : 0; }
double opAdd(CMathParser&, const double* a, int) { return a[0] + a[1]; }
double opSubtract(CMathParser&, const double* a, int) { return a[0] - a[1]; }
double opMultiply(CMathParser&, const double* a, int) { return a[0] * a[1]; }
double opDivide(CMathParser&, const double* a, int) {
  // The numerator is tested first, so an infinite value over zero reports infinity and not a
  // division by zero. NaN passes all three tests and comes out as NaN.
  if (std::isinf(a[0])) raise(kInfinity);
  if (a[1] == 0) raise(kDivisionByZero);
  if (std::isinf(a[1])) raise(kInfinity);
  return a[0] / a[1];
}
double opModulo(CMathParser&, const double* a, int) { return remainderOf(a[0], a[1]); }
double opPower(CMathParser&, const double* a, int) { return std::pow(a[0], a[1]); }
double opNot(CMathParser&, const double* a, int) { return a[0] == 0 ? 1 : 0; }
double opPlus(CMathParser&, const double* a, int) { return a[0]; }
double opMinus(CMathParser&, const double* a, int) { return -a[0]; }

// Built-in functions.
double fnSqr(CMathParser&, const double* a, int) { return a[0] * a[0]; }
double fnSin(CMathParser&, const double* a, int) { return std::sin(a[0]); }
double fnCos(CMathParser&, const double* a, int) { return std::cos(a[0]); }
double fnAtan(CMathParser&, const double* a, int) { return std::atan(a[0]); }
double fnSinh(CMathParser&, const double* a, int) {
  return (std::exp(a[0]) - std::exp(-a[0])) * 0.5;
}
double fnCosh(CMathParser&, const double* a, int) {
  return (std::exp(-a[0]) + std::exp(a[0])) * 0.5;
}
double fnCotan(CMathParser&, const double* a, int) {
  double t = std::tan(a[0]);
  // Tested before the division so that COTAN(0) raises an error instead of returning infinity.
  if (t == 0) raise(kDivisionByZero);
  if (std::isinf(t)) raise(kInfinity);
  return 1 / t;
}
double fnTan(CMathParser&, const double* a, int) { return std::tan(a[0]); }
double fnExp(CMathParser&, const double* a, int) { return std::exp(a[0]); }
// No range check here: LN(0) gives minus infinity and LN(-1) gives NaN, and the same holds for
// LOG. An infinite result is reported only if it later reaches a callback that tests for it, such
// as division.
double fnLn(CMathParser&, const double* a, int) { return std::log(a[0]); }
double fnLog(CMathParser&, const double* a, int) { return std::log10(a[0]); }
double fnSqrt(CMathParser&, const double* a, int) {
  if (a[0] < 0) raise("Error: value for square root must be greater than or equal to zero.");
  return std::sqrt(a[0]);
}
double fnAbs(CMathParser&, const double* a, int) { return std::fabs(a[0]); }
double fnSign(CMathParser&, const double* a, int) { return a[0] < 0 ? -1 : (a[0] > 0 ? 1 : 0); }
// Limited to the 32-bit range: TRUNC(-2.7) gives -2, and TRUNC(3000000000) gives 2147483647.
double fnTrunc(CMathParser&, const double* a, int) { return toInt32(a[0]); }
double fnCeil(CMathParser&, const double* a, int) { return std::ceil(a[0]); }
double fnFloor(CMathParser&, const double* a, int) { return std::floor(a[0]); }
double fnRnd(CMathParser&, const double* a, int) {
  // The product needs 64 bits, since 32767 times a large 32-bit argument does not fit in 32. For
  // RND(10) a draw of 16384 gives 163840 / 32767 = 5, and 10 itself appears only for the highest
  // draw.
  std::int64_t product = static_cast<std::int64_t>(randomUpTo32767()) * toInt32(a[0]);
  return static_cast<double>(product / 32767);
}
double fnRandom(CMathParser&, const double* a, int) { return randomUpTo32767() * a[0] / 32767.0; }
double fnMin(CMathParser&, const double* a, int n) {
  // Reading the first value without a test relies on TryCall, which passes at least one operand.
  // The same holds for MAX and for the division in AVG.
  double result = a[0];
  for (int i = 1; i < n; ++i) {
    if (a[i] < result) result = a[i];
  }
  return result;
}
double fnMax(CMathParser&, const double* a, int n) {
  double result = a[0];
  for (int i = 1; i < n; ++i) {
    if (a[i] > result) result = a[i];
  }
  return result;
}
double fnMod(CMathParser&, const double* a, int) { return remainderOf(a[0], a[1]); }
// Rounds the exponent down before raising, so INTPOW(2, 3.9) is 2 to the power 3, or 8.
double fnIntPow(CMathParser&, const double* a, int) { return std::pow(a[0], std::floor(a[1])); }
double fnPow(CMathParser&, const double* a, int) { return std::pow(a[0], a[1]); }
// Logarithm of the first argument to the base of the second: LOGN(8, 2) gives 3. A base of 1 has
// logarithm 0 and raises a division by zero; a zero in either place gives an infinite logarithm
// and raises as well, unless the first test has already fired.
double fnLogN(CMathParser&, const double* a, int) {
  double la = std::log(a[0]);
  if (std::isinf(la)) raise(kInfinity);
  double lb = std::log(a[1]);
  if (lb == 0) raise(kDivisionByZero);
  if (std::isinf(lb)) raise(kInfinity);
  return la / lb;
}
// A choice between values, not between branches: all three arguments are evaluated before the
// call, so IF(X=0, 0, 1/X) still raises a division by zero when X is 0.
double fnIf(CMathParser&, const double* a, int) { return a[0] == 0 ? a[2] : a[1]; }
double fnSum(CMathParser&, const double* a, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += a[i];
  return sum;
}
double fnAvg(CMathParser& p, const double* a, int n) { return fnSum(p, a, n) / n; }

// Nodes.
class CBasicNode final : public CNode {
 public:
  explicit CBasicNode(double value) : value_(value) {}
  double Evaluate() override { return value_; }
  bool DependsOn(const void*) const override { return false; }
  void Optimize() override {}
  NodeKind NodeType() const override { return NodeKind::Constant; }

 private:
  double value_;
};

// Reads the variable through its address on each evaluation, which is how a value changed by
// SetVariable reaches a tree that is already parsed. DependsOn compares the same address, so two
// variables with equal values stay distinct.
class CVarNode final : public CNode {
 public:
  explicit CVarNode(const double* variable) : variable_(variable) {}
  double Evaluate() override { return *variable_; }
  bool DependsOn(const void* item) const override { return item == variable_; }
  void Optimize() override {}
  NodeKind NodeType() const override { return NodeKind::Variable; }

 private:
  const double* variable_;  // owned by the parser
};

// Stands for a name that was not a declared variable when the text was parsed. The handler is
// fetched from the parser and asked again on each evaluation, so nothing about the name's value is
// kept here.
class CUnknownVarNode final : public CNode {
 public:
  CUnknownVarNode(std::string name, CMathParser& parser)
      : name_(std::move(name)), parser_(parser) {}
  double Evaluate() override { return parser_.GetUndeclaredNameHandler()(parser_, name_); }
  bool DependsOn(const void* item) const override {
    // An undeclared name has no address to compare, so a null item means that the question is
    // about the name held by the parser at that moment.
    return item == nullptr && name_ == parser_.GetDependencyName();
  }
  void Optimize() override {}
  NodeKind NodeType() const override { return NodeKind::Variable; }

 private:
  std::string name_;
  CMathParser& parser_;
};

// Replaces a node by a constant when all its operands are constants.
void foldSlot(std::unique_ptr<CNode>& slot);

bool isConstant(const std::unique_ptr<CNode>& node) {
  return node->NodeType() == NodeKind::Constant;
}

// Holds an operator or function of one operand. DependsOn matches the callback's address, so a
// query for a function finds every node that uses that callback, at any depth below.
class COneParamNode final : public CNode {
 public:
  COneParamNode(CMathParser& parser, std::unique_ptr<CNode> operand, ParserFunction callback)
      : parser_(parser), operand_(std::move(operand)), callback_(callback) {}
  double Evaluate() override {
    double value = operand_->Evaluate();
    return callback_(parser_, &value, 1);
  }
  bool DependsOn(const void* item) const override {
    return item == reinterpret_cast<const void*>(callback_) || operand_->DependsOn(item);
  }
  // A node folds its operands but cannot replace itself; the owner of the slot holding it does
  // that in foldSlot.
  void Optimize() override { foldSlot(operand_); }
  NodeKind NodeType() const override { return NodeKind::OneParam; }
  bool IsFoldable() const { return isConstant(operand_); }

 private:
  CMathParser& parser_;
  std::unique_ptr<CNode> operand_;
  ParserFunction callback_;
};

class CTwoParamNode final : public CNode {
 public:
  CTwoParamNode(CMathParser& parser, std::unique_ptr<CNode> left, std::unique_ptr<CNode> right,
                ParserFunction callback)
      : parser_(parser), left_(std::move(left)), right_(std::move(right)), callback_(callback) {}
  double Evaluate() override {
    double values[2];
    // Filled by separate statements to fix the order: the left operand is evaluated first, so its
    // error is the one reported when both would fail.
    values[0] = left_->Evaluate();
    values[1] = right_->Evaluate();
    return callback_(parser_, values, 2);
  }
  bool DependsOn(const void* item) const override {
    return item == reinterpret_cast<const void*>(callback_) || left_->DependsOn(item) ||
           right_->DependsOn(item);
  }
  void Optimize() override {
    foldSlot(left_);
    foldSlot(right_);
  }
  NodeKind NodeType() const override { return NodeKind::TwoParam; }
  bool IsFoldable() const { return isConstant(left_) && isConstant(right_); }

 private:
  CMathParser& parser_;
  std::unique_ptr<CNode> left_;
  std::unique_ptr<CNode> right_;
  ParserFunction callback_;
};

class CNParamNode final : public CNode {
 public:
  CNParamNode(CMathParser& parser, std::vector<std::unique_ptr<CNode>> operands,
              ParserFunction callback)
      : parser_(parser),
        operands_(std::move(operands)),
        callback_(callback),
        values_(operands_.size()) {}
  double Evaluate() override {
    // Evaluation writes into a buffer owned by the node, which saves an allocation per call. It
    // also means that one tree must not be evaluated by two threads at once.
    for (std::size_t i = 0; i < operands_.size(); ++i) values_[i] = operands_[i]->Evaluate();
    return callback_(parser_, values_.data(), static_cast<int>(values_.size()));
  }
  bool DependsOn(const void* item) const override {
    if (item == reinterpret_cast<const void*>(callback_)) return true;
    for (const auto& operand : operands_) {
      if (operand->DependsOn(item)) return true;
    }
    return false;
  }
  void Optimize() override {
    for (auto& operand : operands_) foldSlot(operand);
  }
  NodeKind NodeType() const override { return NodeKind::NParam; }
  bool IsFoldable() const {
    for (const auto& operand : operands_) {
      if (!isConstant(operand)) return false;
    }
    return true;
  }

 private:
  CMathParser& parser_;
  // Has to stay declared before values_: members are initialised in declaration order, and the
  // size of values_ is read from this vector.
  std::vector<std::unique_ptr<CNode>> operands_;
  ParserFunction callback_;
  std::vector<double> values_;  // operand values, filled on every evaluation
};

// Works from the leaves up: the operands are folded first, so 2+3*4 has 12 on its right side by
// the time the sum is tested, and the whole becomes 14. The casts rely on each of the three kinds
// being returned by exactly one class. An error during the evaluation leaves the slot as it was
// and passes on to the caller.
void foldSlot(std::unique_ptr<CNode>& slot) {
  slot->Optimize();
  bool isFoldable = false;
  switch (slot->NodeType()) {
    case NodeKind::OneParam:
      isFoldable = static_cast<COneParamNode&>(*slot).IsFoldable();
      break;
    case NodeKind::TwoParam:
      isFoldable = static_cast<CTwoParamNode&>(*slot).IsFoldable();
      break;
    case NodeKind::NParam:
      isFoldable = static_cast<CNParamNode&>(*slot).IsFoldable();
      break;
    default:
      break;
  }
  if (isFoldable) slot = std::make_unique<CBasicNode>(slot->Evaluate());
}

// Binding strength of an operator character, the loosest being 1, and 0 for any other character.
// Since '!' binds looser than the comparisons, !X=1 means !(X=1). Just the order of the levels
// matters, not the gaps.
int operatorLevel(char c) {
  switch (c) {
    case '|':
      return 1;
    case '&':
      return 2;
    case '!':
      return 3;
    case '=':
      return 4;
    case '<':
    case '>':
      return 5;
    case '+':
    case '-':
      return 7;
    case '*':
    case '/':
    case '%':
      return 9;
    case '^':
      return 12;
    default:
      return 0;
  }
}

// The split position of s: the rightmost operator of the loosest level at bracket depth 0 that
// does not follow another operator character; -1 when there is none.
int scanOperators(const std::string& s) {
  // Starts above every level in operatorLevel, so the first operator that qualifies is taken.
  int level = 13;
  int p = -1;
  long depth = 0;
  // Counts the operator characters seen in a row. Only the first of a run may be a split; those
  // after it are signs that belong to the right operand, as in 2*-3.
  int run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // More than two operators in a row are refused: 1--2 is read as 1-(-2), but 1---2 gives no
    // split and ends as a syntax error.
    if (run > 2) return -1;
    char c = s[i];
    // Skipping leaves the run untouched, so "3 - -2" is treated like "3--2".
    if (c == ' ') continue;
    if (c == '(') {
      ++depth;
      run = 0;
    } else if (c == ')') {
      --depth;
      run = 0;
    } else if (int l = operatorLevel(c); l != 0) {
      // Accepting an equal level moves the split to the right, which makes operators group from
      // the left: 8-3-2 splits at the second minus and gives 3, and 2^3^2 gives 64.
      if (depth <= 0 && run == 0 && level >= l) {
        level = l;
        p = static_cast<int>(i);
      }
      // The second character of <=, >= and <> belongs to the same operator and must not use up the
      // run, so that a sign may still follow, as in X<=-1.
      bool isSecondHalf = false;
      if (run > 0) {
        char before = s[i - run];
        isSecondHalf =
            (c == '=' && (before == '<' || before == '>')) || (c == '>' && before == '<');
      }
      if (!isSecondHalf) ++run;
    } else if (c == 'E' && i > 0 && run == 0 && isDigit(s[i - 1])) {
      // Decides whether this E is the exponent of a number or the end of a name by walking back
      // over the digits before it. In 1E-5 the walk finds no letter, so the run is set to 1 and
      // the minus cannot become a split. In X1E-5 it stops at X, so the minus subtracts 5 from
      // X1E.
      std::size_t j = i - 1;
      while (j > 0 && (isDigit(s[j]) || s[j] == '.')) --j;
      bool stoppedAtName = !(isDigit(s[j]) || s[j] == '.') && isNameStart(s[j]);
      run = stoppedAtName ? 0 : 1;
    } else {
      run = 0;
    }
  }
  return p;
}

// Covers the operators of a single character. The comparisons starting with < or > are resolved in
// TryInfix, which looks at the next character too, and '!' gets null because it takes no left
// operand.
ParserFunction infixCallback(char c) {
  switch (c) {
    case '%':
      return opModulo;
    case '&':
      return opAnd;
    case '*':
      return opMultiply;
    case '+':
      return opAdd;
    case '-':
      return opSubtract;
    case '/':
      return opDivide;
    case '=':
      return opEqual;
    case '^':
      return opPower;
    case '|':
      return opOr;
    default:
      return nullptr;
  }
}

}  // namespace

CMathParser::CMathParser() {
  InitFunctions();
  InitVariables();
}

CMathParser::~CMathParser() {
  // The tree goes first because its variable nodes hold plain pointers into the storage freed
  // next.
  root_.reset();
  ClearVariables();
  ClearFunctions();
}

void CMathParser::SetExpression(const std::string& text) {
  // The text is kept as given and not checked here; errors in it show up at the next Parse or
  // Evaluate.
  expression_ = text;
  needsParse_ = true;
}

void CMathParser::Parse() {
  std::string text = expression_;
  if (text.empty()) {
    root_.reset();
    throw CParserException("Expression is empty.");
  }
  text = toUpperAscii(std::move(text));
  for (char& c : text) {
    // All bracket kinds become round ones before the balance is checked, so they are
    // interchangeable and "[1+2)" is accepted.
    if (c == '[' || c == '{') c = '(';
    if (c == ']' || c == '}') c = ')';
  }
  // Dropping the old tree before the checks means that a failed parse leaves none behind, and a
  // later Evaluate parses again instead of returning the result of an earlier text.
  root_.reset();
  if (bracketMismatch(text) != std::string::npos) {
    throw CParserException("Brackets do not match in expression " + expression_, text);
  }
  root_ = BuildNode(text, 0);
  if (optimize_) {
    try {
      foldSlot(root_);
    } catch (...) {
      root_.reset();
      throw;
    }
  }
  // Reached only when the tree is complete; after any exception above, the text still counts as
  // unparsed.
  needsParse_ = false;
}

double CMathParser::Evaluate() {
  if (needsParse_ || !root_) Parse();
  return root_->Evaluate();
}

void CMathParser::ThrowSyntaxError(const std::string& text) const {
  throw CParserException("Syntax error in <" + text + "> in expression <" + expression_ + ">",
                         text);
}

// Builds the tree for one piece of text, trying the simplest readings first: number, declared
// variable, undeclared name, operator, call. The depth limit bounds the recursion here and, with
// it, the height of the tree. A chain such as 1+1+1 uses one level per operator, because
// everything left of the last one is built as a nested piece.
std::unique_ptr<CNode> CMathParser::BuildNode(const std::string& text, int depth) {
  if (depth > kMaxNesting) {
    throw CParserException("Expression nested deeper than " + std::to_string(kMaxNesting) +
                               " levels in expression " + expression_,
                           text);
  }
  std::string s = trimControl(text);
  if (s.empty()) throw CParserException("Syntax error in expression " + expression_, text);
  bool removed = false;
  while (s.size() > 2 && s.front() == '(' && s.back() == ')') {
    std::string inside = trimSpaces(s.substr(1, s.size() - 2));
    // The outer brackets go only when they form a pair. In (1+2)*(3+4) the inside would be
    // 1+2)*(3+4, which does not balance, so the text stays whole for the operator scan.
    if (bracketMismatch(inside) != std::string::npos) break;
    s = std::move(inside);
    removed = true;
  }
  if (removed) {
    s = trimControl(s);
    // Catches brackets around nothing but blanks, such as "( )", which the loop has reduced to an
    // empty text.
    if (s.empty()) throw CParserException("Syntax error in expression " + expression_, text);
  }

  double number = 0;
  if (parseNumber(s, number)) return std::make_unique<CBasicNode>(number);
  if (auto it = variables_.find(s); it != variables_.end()) {
    return std::make_unique<CVarNode>(it->second.get());
  }
  // Comes after the variable lookup, so a declared variable wins over the handler. Without a
  // handler, an unknown name falls through to the syntax error.
  if (handler_ != nullptr && isNameStart(s.front())) {
    bool isIdentifier = true;
    for (char c : s) isIdentifier = isIdentifier && isNameChar(c);
    if (isIdentifier) return std::make_unique<CUnknownVarNode>(s, *this);
  }

  int p = scanOperators(s);
  // Position 0 is a leading sign or '!', and -1 means no operator outside brackets, which leaves a
  // call. From 1 on there is a left operand, so TryInfix takes over directly.
  if (p <= 0) {
    if (auto node = TryUnary(s, p, depth)) return node;
  }
  if (auto node = TryInfix(s, p, depth)) return node;
  if (auto node = TryCall(s, depth)) return node;
  ThrowSyntaxError(text);
}

// Puts the leading name into name_ and returns the index of the first character after it that is
// not a space, where callers expect the opening bracket. The name is empty when the text does not
// start like one. Building an operand can overwrite name_, so callers finish with it before they
// recurse.
std::size_t CMathParser::ReadCallName(const std::string& s) {
  std::size_t i = 0;
  if (!s.empty() && isNameStart(s[0])) {
    i = 1;
    while (i < s.size() && isNameChar(s[i])) ++i;
  }
  if (i > kMaxNameLength) {
    throw CParserException("Function name in " + s +
                               " is too long. Maximum possible name length is " +
                               std::to_string(kMaxNameLength) + ".",
                           s);
  }
  name_ = s.substr(0, i);
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// Expects the name in upper case, as the keys are stored, and returns null for an unknown one. The
// pointer leads into the parser's table and is not owned by the caller.
const FunctionEntry* CMathParser::FindFunction(const std::string& upperName) const {
  auto it = functions_.find(upperName);
  return it == functions_.end() ? nullptr : &it->second;
}

// Handles a leading sign and calls of functions that take exactly one argument. Null means that
// the text has another form and the next attempt may try it; an error inside the operand throws
// instead. Since the operand is all that follows the sign, -2^2 is -(2^2), or -4.
std::unique_ptr<CNode> CMathParser::TryUnary(const std::string& s, int p, int depth) {
  if (p == 0) {
    std::string operand = s.substr(1);
    if (operand.empty()) return nullptr;
    ParserFunction callback = s[0] == '!'   ? opNot
                              : s[0] == '+' ? opPlus
                              : s[0] == '-' ? opMinus
                                            : nullptr;
    if (callback == nullptr) return nullptr;
    return std::make_unique<COneParamNode>(*this, BuildNode(operand, depth + 1), callback);
  }
  if (s.back() != ')') return nullptr;
  std::size_t open = ReadCallName(s);
  if (open >= s.size() - 2 || s[open] != '(') return nullptr;
  const FunctionEntry* function = FindFunction(name_);
  if (function == nullptr || function->argumentCount != 1) return nullptr;
  ParserFunction callback = function->callback;
  std::string operand = s.substr(open + 1, s.size() - open - 2);
  return std::make_unique<COneParamNode>(*this, BuildNode(operand, depth + 1), callback);
}

// Handles an operator between two operands and, when there is none, a call of a function with
// exactly two arguments.
std::unique_ptr<CNode> CMathParser::TryInfix(const std::string& s, int p, int depth) {
  if (p >= 1) {
    auto at = static_cast<std::size_t>(p);
    // Demands at least one character after the operator, which also keeps the reads of the
    // following character below inside the text.
    if (at + 2 > s.size()) return nullptr;
    ParserFunction callback = nullptr;
    std::size_t length = 1;
    if (s[at] == '<') {
      if (s[at + 1] == '>') {
        callback = opNotEqual;
        length = 2;
      } else if (s[at + 1] == '=') {
        callback = opLessEqual;
        length = 2;
      } else {
        callback = opLess;
      }
    } else if (s[at] == '>') {
      if (s[at + 1] == '=') {
        callback = opGreaterEqual;
        length = 2;
      } else {
        callback = opGreater;
      }
    } else {
      callback = infixCallback(s[at]);
    }
    if (callback == nullptr) return nullptr;
    std::string left = s.substr(0, at);
    std::string right = s.substr(at + length);
    // Needed for the two-character operators: "X<=" passes the length test above but leaves
    // nothing on the right.
    if (left.empty() || right.empty()) return nullptr;
    auto leftNode = BuildNode(left, depth + 1);
    auto rightNode = BuildNode(right, depth + 1);
    return std::make_unique<CTwoParamNode>(*this, std::move(leftNode), std::move(rightNode),
                                           callback);
  }
  if (s.back() != ')') return nullptr;
  std::size_t open = ReadCallName(s);
  if (open >= s.size() - 1 || s[open] != '(') return nullptr;
  const FunctionEntry* function = FindFunction(name_);
  if (function == nullptr || function->argumentCount != 2) return nullptr;
  ParserFunction callback = function->callback;
  long level = 1;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '(') ++level;
    if (s[i] == ')') --level;
    // Level 1 is the call's own bracket, so in MOD(MAX(1,2),3) the comma inside MAX is passed
    // over. The length test requires at least one character between the comma and the closing
    // bracket.
    if (s[i] == ',' && level == 1 && i + 2 < s.size()) {
      auto leftNode = BuildNode(s.substr(open + 1, i - open - 1), depth + 1);
      // The length leaves out the closing bracket: in MOD(7,4) the comma is at 5 of 8 characters,
      // so one character, the 4, is taken from position 6.
      auto rightNode = BuildNode(s.substr(i + 1, s.size() - i - 2), depth + 1);
      return std::make_unique<CTwoParamNode>(*this, std::move(leftNode), std::move(rightNode),
                                             callback);
    }
  }
  return nullptr;
}

// Last attempt, for functions with any other number of arguments, fixed or variable. A known
// function with the wrong count throws here, with a message more exact than the general syntax
// error.
std::unique_ptr<CNode> CMathParser::TryCall(const std::string& s, int depth) {
  if (s.back() != ')') return nullptr;
  std::size_t open = ReadCallName(s);
  if (open >= s.size() - 1 || s[open] != '(') return nullptr;
  const FunctionEntry* function = FindFunction(name_);
  if (function == nullptr) return nullptr;
  std::vector<std::string> arguments;
  std::size_t start = open + 1;
  long level = 1;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '(') ++level;
    if (s[i] == ')') --level;
    if (s[i] == ',' && level == 1 && i + 2 < s.size()) {
      arguments.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last argument has no comma after it and is added here, so the list has at least one entry.
  // In SUM() that entry is empty, and BuildNode refuses it.
  arguments.push_back(s.substr(start, s.size() - 1 - start));
  auto count = static_cast<std::int32_t>(arguments.size());
  // A count of -1 marks a function that takes any number of arguments.
  if (function->argumentCount != -1 && function->argumentCount != count) {
    throw CParserException("Function " + name_ + " does not take " + std::to_string(count) +
                               " parameters. " + name_ + " takes " +
                               std::to_string(function->argumentCount) + " parameters.",
                           s);
  }
  ParserFunction callback = function->callback;
  std::vector<std::unique_ptr<CNode>> operands;
  operands.reserve(arguments.size());
  try {
    for (const auto& argument : arguments) operands.push_back(BuildNode(argument, depth + 1));
  } catch (const CParserException&) {
    // Errors from a nested piece keep their own message and text; other standard exceptions are
    // turned into a syntax error that quotes this call.
    throw;
  } catch (const std::exception&) {
    ThrowSyntaxError(s);
  }
  return std::make_unique<CNParamNode>(*this, std::move(operands), callback);
}

namespace {

// Tests the upper-case form, as the name tests know capitals alone, but quotes the name in
// messages as the caller wrote it.
void checkName(const std::string& name, const std::string& upper) {
  if (upper.size() > CMathParser::kMaxNameLength) {
    throw CParserException(name +
                           " is too long. Maximum possible function or variable name length is " +
                           std::to_string(CMathParser::kMaxNameLength) + ".");
  }
  for (std::size_t i = 0; i < upper.size(); ++i) {
    bool isValid = i == 0 ? isNameStart(upper[i]) : isNameChar(upper[i]);
    if (!isValid) throw CParserException(name + " is not a valid function or variable name.");
  }
}

}  // namespace

void CMathParser::AddFunction(const std::string& name, ParserFunction callback,
                              std::int32_t argumentCount) {
  std::string upper = toUpperAscii(name);
  checkName(name, upper);
  // An existing function cannot be replaced, built-in ones included, and case makes no difference:
  // adding "sin" beside SIN throws.
  if (functions_.contains(upper)) throw CParserException("Function " + name + " already exists.");
  functions_[upper] = FunctionEntry{callback, argumentCount};
  needsParse_ = true;
}

void CMathParser::SetVariable(const std::string& name, double value) {
  std::string upper = toUpperAscii(name);
  // An existing variable is overwritten in place, so its address stays the same and parsed trees
  // see the new value at once.
  if (auto it = variables_.find(upper); it != variables_.end()) {
    *it->second = value;
    return;
  }
  checkName(name, upper);
  // Each value has its own allocation, so its address holds while other variables are added;
  // variable nodes depend on that.
  variables_[upper] = std::make_unique<double>(value);
}

// The tree keeps copies of the callbacks and not pointers into the table, so it can stay in place.
// The flag makes the next Evaluate parse again with the functions known by then.
void CMathParser::ClearFunctions() {
  functions_.clear();
  needsParse_ = true;
}

void CMathParser::ClearVariables() {
  // A parsed tree points at the variables; it must not outlive them.
  root_.reset();
  variables_.clear();
  needsParse_ = true;
}

void CMathParser::InitVariables() {
  SetVariable("X", 0);
  SetVariable("Y", 0);
  // Given by its bits, and they differ from std::numbers::pi in the last places, so putting in the
  // library constant would slightly change results.
  SetVariable("PI", std::bit_cast<double>(std::uint64_t{0x400921FB54442D11}));
}

// Registers the built-ins through AddFunction, which throws on a name already present, so a second
// call needs ClearFunctions before it.
void CMathParser::InitFunctions() {
  static constexpr struct {
    const char* name;
    ParserFunction callback;
    std::int32_t count;
  } kBuiltIns[] = {
      {"SQR", fnSqr, 1},     {"SIN", fnSin, 1},   {"COS", fnCos, 1},       {"ATAN", fnAtan, 1},
      {"SINH", fnSinh, 1},   {"COSH", fnCosh, 1}, {"COTAN", fnCotan, 1},   {"TAN", fnTan, 1},
      {"EXP", fnExp, 1},     {"LN", fnLn, 1},     {"LOG", fnLog, 1},       {"SQRT", fnSqrt, 1},
      {"ABS", fnAbs, 1},     {"SIGN", fnSign, 1}, {"TRUNC", fnTrunc, 1},   {"CEIL", fnCeil, 1},
      {"FLOOR", fnFloor, 1}, {"RND", fnRnd, 1},   {"RANDOM", fnRandom, 1}, {"MIN", fnMin, -1},
      {"MAX", fnMax, -1},    {"MOD", fnMod, 2},   {"INTPOW", fnIntPow, 2}, {"POW", fnPow, 2},
      {"LOGN", fnLogN, 2},   {"IF", fnIf, 3},     {"SUM", fnSum, -1},      {"AVG", fnAvg, -1},
  };
  for (const auto& entry : kBuiltIns) AddFunction(entry.name, entry.callback, entry.count);
}

}  // namespace brellix::system::performance
