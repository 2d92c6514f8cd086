#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The arithmetic expression language of the performance counters: decimal numbers, variables,
// functions with argument lists, the infix operators | & = < > <= >= <> + - * / % ^, the unary
// operators ! + - and three interchangeable bracket kinds ((), [], {}). Names are
// case-insensitive. A text is parsed once into a tree of nodes and the tree is evaluated as
// often as needed; every error, at parse or evaluation time, is thrown as a CParserException.
//
// Operators bind, loosest first: |, &, !, =, < > <= >= <>, + -, * / %, ^. Every operator of two
// operands is left-associative (2^3^2 is 64). A leading unary operator takes everything up to
// the next operator of its own or a looser level (-A^2 is -(A^2), !A=B is not(A=B)). All
// operands are evaluated before an operator or function runs (IF is not lazy).
//
// A parser and its tree belong to one thread at a time; nothing is locked.
namespace brellix::system::performance {

class CMathParser;
class CNode;

// Thrown by value for every parse or evaluation error. `expression` holds the sub-expression at
// which parsing failed (or is empty for evaluation errors).
class CParserException {
 public:
  explicit CParserException(std::string message) : message_(std::move(message)) {}
  CParserException(std::string message, std::string expression)
      : message_(std::move(message)), expression_(std::move(expression)) {}

  const std::string& GetMessage() const { return message_; }
  const std::string& GetExpression() const { return expression_; }

 private:
  std::string message_;
  std::string expression_;
};

// A function or operator: (parser, argument values in order, argument count) -> value.
using ParserFunction = double (*)(CMathParser& parser, const double* args, int count);

struct FunctionEntry {
  ParserFunction callback = nullptr;
  std::int32_t argumentCount = 0;  // -1: one or more arguments
};

// Node kinds returned by CNode::NodeType.
enum class NodeKind : int { Constant = 0, Variable = 1, OneParam = 2, TwoParam = 3, NParam = 4 };

// Base of the parse tree. A node owns the nodes below it.
class CNode {
 public:
  virtual ~CNode() = default;
  virtual double Evaluate() = 0;
  // True when this node or one below it is the given callback or variable.
  virtual bool DependsOn(const void* item) const = 0;
  // Folds constant operands below this node (see CMathParser::SetOptimize).
  virtual void Optimize() = 0;
  virtual NodeKind NodeType() const = 0;
};

class CMathParser {
 public:
  // Deepest nesting of operators, calls and brackets a text may have; deeper texts are refused
  // with a clear error instead of exhausting the stack.
  static constexpr int kMaxNesting = 256;
  static constexpr std::size_t kMaxNameLength = 255;

  using UndeclaredNameHandler = double (*)(CMathParser& parser, const std::string& name);

  // Registers the built-in functions and the variables X = 0, Y = 0 and PI.
  CMathParser();
  virtual ~CMathParser();
  CMathParser(const CMathParser&) = delete;
  CMathParser& operator=(const CMathParser&) = delete;

  void SetExpression(const std::string& text);
  const std::string& GetExpression() const { return expression_; }
  void Parse();
  // Parses first when the text, a function or the variable set changed since the last parse.
  double Evaluate();

  void AddFunction(const std::string& name, ParserFunction callback, std::int32_t argumentCount);
  // Creates the variable or overwrites its value; a parsed tree sees the new value at once.
  void SetVariable(const std::string& name, double value);
  void ClearFunctions();
  void ClearVariables();

  // Folding of constant sub-trees at parse time; off after construction.
  void SetOptimize(bool isOn) { optimize_ = isOn; }
  bool IsOptimize() const { return optimize_; }
  // When set, an identifier that is no variable evaluates through the handler.
  void SetUndeclaredNameHandler(UndeclaredNameHandler handler) {
    handler_ = handler;
    needsParse_ = true;
  }
  UndeclaredNameHandler GetUndeclaredNameHandler() const { return handler_; }
  void SetDependencyName(const std::string& name) { dependencyName_ = name; }
  const std::string& GetDependencyName() const { return dependencyName_; }

  bool NeedsParse() const { return needsParse_; }
  bool HasTree() const { return root_ != nullptr; }

 protected:
  virtual void InitVariables();
  virtual void InitFunctions();

 private:
  std::unique_ptr<CNode> BuildNode(const std::string& text, int depth);
  std::unique_ptr<CNode> TryUnary(const std::string& s, int p, int depth);
  std::unique_ptr<CNode> TryInfix(const std::string& s, int p, int depth);
  std::unique_ptr<CNode> TryCall(const std::string& s, int depth);
  // Reads the call name at the start of s into name_; returns the index after it and the
  // blanks that follow.
  std::size_t ReadCallName(const std::string& s);
  const FunctionEntry* FindFunction(const std::string& upperName) const;
  [[noreturn]] void ThrowSyntaxError(const std::string& text) const;

  std::string name_;  // the call being parsed, upper case
  std::string expression_;
  bool needsParse_ = true;
  bool optimize_ = false;
  std::unique_ptr<CNode> root_;
  std::map<std::string, std::unique_ptr<double>> variables_;
  std::map<std::string, FunctionEntry> functions_;
  UndeclaredNameHandler handler_ = nullptr;
  std::string dependencyName_;
};

}  // namespace brellix::system::performance
