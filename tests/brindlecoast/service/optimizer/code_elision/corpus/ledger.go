// Package ledger keeps balances with an audit log. Written for the elision
// tests: methods, closures, goroutines, interfaces, generics.
package ledger

import (
	"errors"
	"fmt"
	"sort"
	"strings"
	"sync"
)

var ErrOverdraft = errors.New("ledger: overdraft")

type Entry struct {
	Account string
	Amount  int64
	Note    string
}

type Sink interface {
	Write(entry Entry) error
}

type Ledger struct {
	mu       sync.Mutex
	balances map[string]int64
	log      []Entry
	sinks    []Sink
}

func New(sinks ...Sink) *Ledger {
	return &Ledger{
		balances: make(map[string]int64),
		sinks:    sinks,
	}
}

func (l *Ledger) Post(account string, amount int64, note string) error {
	l.mu.Lock()
	defer l.mu.Unlock()
	next := l.balances[account] + amount
	if next < 0 {
		return fmt.Errorf("%w: %s would be %d", ErrOverdraft, account, next)
	}
	l.balances[account] = next
	entry := Entry{Account: account, Amount: amount, Note: note}
	l.log = append(l.log, entry)
	for _, sink := range l.sinks {
		if err := sink.Write(entry); err != nil {
			return err
		}
	}
	return nil
}

func (l *Ledger) Transfer(from, to string, amount int64) error {
	if err := l.Post(from, -amount, "transfer to "+to); err != nil {
		return err
	}
	return l.Post(to, amount, "transfer from "+from)
}

func (l *Ledger) Balance(account string) int64 { return l.balances[account] }

func (l *Ledger) Accounts() []string {
	l.mu.Lock()
	defer l.mu.Unlock()
	names := make([]string, 0, len(l.balances))
	for name := range l.balances {
		names = append(names, name)
	}
	sort.Strings(names)
	return names
}

func Sum[T int64 | float64](values []T) T {
	var total T
	for _, v := range values {
		total += v
	}
	return total
}

func (l *Ledger) Report() string {
	var b strings.Builder
	format := func(name string, amount int64) {
		fmt.Fprintf(&b, "%-12s %10d\n", name, amount)
		if amount < 0 {
			b.WriteString("  (negative)\n")
		}
	}
	for _, name := range l.Accounts() {
		format(name, l.Balance(name))
	}
	return b.String()
}

func PostAll(l *Ledger, entries []Entry) []error {
	var wg sync.WaitGroup
	errs := make([]error, len(entries))
	for i, e := range entries {
		wg.Add(1)
		go func(i int, e Entry) {
			defer wg.Done()
			errs[i] = l.Post(e.Account, e.Amount, e.Note)
		}(i, e)
	}
	wg.Wait()
	return errs
}

type memorySink struct{ entries []Entry }

func (m *memorySink) Write(entry Entry) error {
	if entry.Account == "" {
		return errors.New("ledger: empty account")
	}
	m.entries = append(m.entries, entry)
	return nil
}
