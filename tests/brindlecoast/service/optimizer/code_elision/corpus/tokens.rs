//! A tokenizer for arithmetic, written for the elision tests: enums,
//! traits, impl blocks, closures, generics, macros and nested functions.

use std::collections::HashMap;
use std::fmt;

#[derive(Debug, Clone, PartialEq)]
pub enum Token {
    Number(f64),
    Ident(String),
    Op(char),
    LParen,
    RParen,
}

#[derive(Debug)]
pub struct Error {
    pub offset: usize,
    pub message: String,
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "at {}: {}", self.offset, self.message)
    }
}

pub trait Evaluate {
    fn evaluate(&self, vars: &HashMap<String, f64>) -> Result<f64, Error>;

    fn evaluate_empty(&self) -> Result<f64, Error> {
        let vars = HashMap::new();
        let value = self.evaluate(&vars)?;
        let rounded = (value * 1e9).round() / 1e9;
        Ok(rounded)
    }
}

pub fn tokenize(input: &str) -> Result<Vec<Token>, Error> {
    let mut tokens = Vec::new();
    let chars: Vec<char> = input.chars().collect();
    let mut i = 0;
    while i < chars.len() {
        let c = chars[i];
        match c {
            ' ' | '\t' => i += 1,
            '0'..='9' | '.' => {
                let start = i;
                while i < chars.len() && (chars[i].is_ascii_digit() || chars[i] == '.') {
                    i += 1;
                }
                let text: String = chars[start..i].iter().collect();
                let value = text.parse::<f64>().map_err(|e| Error { offset: start, message: e.to_string() })?;
                tokens.push(Token::Number(value));
            }
            '+' | '-' | '*' | '/' => {
                tokens.push(Token::Op(c));
                i += 1;
            }
            '(' => {
                tokens.push(Token::LParen);
                i += 1;
            }
            ')' => {
                tokens.push(Token::RParen);
                i += 1;
            }
            c if c.is_alphabetic() => {
                let start = i;
                while i < chars.len() && chars[i].is_alphanumeric() {
                    i += 1;
                }
                tokens.push(Token::Ident(chars[start..i].iter().collect()));
            }
            other => {
                return Err(Error { offset: i, message: format!("unexpected {:?}", other) });
            }
        }
    }
    Ok(tokens)
}

pub struct Expression {
    tokens: Vec<Token>,
}

impl Expression {
    pub fn parse(input: &str) -> Result<Self, Error> {
        let tokens = tokenize(input)?;
        if tokens.is_empty() {
            return Err(Error { offset: 0, message: "empty".to_string() });
        }
        Ok(Expression { tokens })
    }

    pub fn variables(&self) -> Vec<&str> {
        let mut names: Vec<&str> = self
            .tokens
            .iter()
            .filter_map(|t| match t {
                Token::Ident(name) => Some(name.as_str()),
                _ => None,
            })
            .collect();
        names.sort();
        names.dedup();
        names
    }
}

impl Evaluate for Expression {
    fn evaluate(&self, vars: &HashMap<String, f64>) -> Result<f64, Error> {
        fn apply(op: char, a: f64, b: f64) -> f64 {
            match op {
                '+' => a + b,
                '-' => a - b,
                '*' => a * b,
                _ => a / b,
            }
        }
        let mut value = 0.0;
        let mut pending = '+';
        for token in &self.tokens {
            match token {
                Token::Number(n) => value = apply(pending, value, *n),
                Token::Ident(name) => {
                    let v = vars.get(name).copied().ok_or_else(|| Error { offset: 0, message: name.clone() })?;
                    value = apply(pending, value, v);
                }
                Token::Op(op) => pending = *op,
                Token::LParen | Token::RParen => {}
            }
        }
        Ok(value)
    }
}

pub(crate) async fn evaluate_later(expression: Expression) -> Result<f64, Error> {
    let result = expression.evaluate_empty();
    let doubled = result.map(|v| v * 2.0);
    let halved = doubled.map(|v| v / 2.0);
    halved
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn adds() {
        let e = Expression::parse("1 + 2").unwrap();
        let v = e.evaluate_empty().unwrap();
        assert_eq!(v, 3.0);
        assert!(e.variables().is_empty());
    }
}
