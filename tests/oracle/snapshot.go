package main

import (
	"errors"
	"strconv"
)

var (
	errGameEnded           = errors.New("game-ended")
	errPlayerUnavailable   = errors.New("player-unavailable")
	errGameDataUnavailable = errors.New("game-data-unavailable")
)

type item struct {
	ID    string
	Slot  int64
	Count int64
}

type player struct {
	Self     bool
	Team     string
	Champion string
	Position string
	Items    []item
}

type snapshot struct {
	Time    float64
	Map     int64
	Gold    float64
	Players []player
}

func cut(s string, limit int) string {
	n := 0
	for i := range s {
		if n == limit {
			return s[:i]
		}
		n++
	}
	return s
}

func sanitize(g *game) (snapshot, error) {
	for _, e := range g.Events.Events {
		if e.Name == "GameEnd" {
			return snapshot{}, errGameEnded
		}
	}
	if g.Active == nil || g.Active.key() == "" {
		return snapshot{}, errGameDataUnavailable
	}
	if len(g.Players) < 2 || len(g.Players) > 20 {
		return snapshot{}, errGameDataUnavailable
	}
	self := -1
	for i, p := range g.Players {
		if p.key() != g.Active.key() {
			continue
		}
		if self >= 0 {
			return snapshot{}, errPlayerUnavailable
		}
		self = i
	}
	if self < 0 {
		return snapshot{}, errPlayerUnavailable
	}
	s := snapshot{Time: float64(g.Data.Time), Map: g.Data.Map, Players: []player{}}
	if g.Active.Gold > 0 {
		s.Gold = float64(g.Active.Gold)
	}
	for i, p := range g.Players {
		q := player{Self: i == self, Team: "enemy", Position: cut(p.Position, 30), Items: []item{}}
		if p.Team == g.Players[self].Team {
			q.Team = "ally"
		}
		q.Champion = p.Champion
		if p.RawChampion != "" {
			q.Champion = p.RawChampion
		}
		q.Champion = cut(q.Champion, 120)
		for _, it := range p.Items {
			if len(q.Items) == 6 {
				break
			}
			if it.Slot < 0 || it.Slot > 5 {
				continue
			}
			count := it.Count
			if count < 1 {
				count = 1
			} else if count > 10 {
				count = 10
			}
			q.Items = append(q.Items, item{ID: strconv.FormatInt(it.ID, 10), Slot: it.Slot, Count: count})
		}
		s.Players = append(s.Players, q)
	}
	return s, nil
}
