package main

import "encoding/json"

// The game document as the helper reads it, decoded by encoding/json.

type identity struct {
	RiotID string `json:"riotId"`
	Name   string `json:"summonerName"`
}

func (who identity) key() string {
	if who.RiotID != "" {
		return who.RiotID
	}
	return who.Name
}

type activePlayer struct {
	identity
	Gold floating `json:"currentGold"`
}

type gameItem struct {
	ID    int64 `json:"itemID"`
	Slot  int64 `json:"slot"`
	Count int64 `json:"count"`
}

type gamePlayer struct {
	identity
	Champion    string   `json:"championName"`
	RawChampion string   `json:"rawChampionName"`
	Team        string   `json:"team"`
	Position    string   `json:"position"`
	Items       itemList `json:"items"`
}

type gameData struct {
	Map  int64    `json:"mapNumber"`
	Time floating `json:"gameTime"`
}

type gameEvent struct {
	Name string `json:"EventName"`
}

type gameEvents struct {
	Events eventList `json:"Events"`
}

type game struct {
	Active  *activePlayer `json:"activePlayer"`
	Players playerList    `json:"allPlayers"`
	Data    gameData      `json:"gameData"`
	Events  gameEvents    `json:"events"`
}

type playerList []gamePlayer
type itemList []gameItem
type eventList []gameEvent

// encoding/json decodes a list into the slice's spare capacity, so elements that a
// shorter repeat cut off would come back in a longer one. A repeated list is read
// over the list as it stands instead: its length is the later one's, the positions
// the earlier one had are decoded again in place, the others start empty.
func decodeOver[T any](list *[]T, data []byte) error {
	var raw []json.RawMessage
	if err := json.Unmarshal(data, &raw); err != nil {
		return err
	}
	if raw == nil { // null
		*list = nil
		return nil
	}
	next := make([]T, len(raw))
	copy(next, *list)
	for i, element := range raw {
		if err := json.Unmarshal(element, &next[i]); err != nil {
			return err
		}
	}
	*list = next
	return nil
}

func (l *playerList) UnmarshalJSON(data []byte) error { return decodeOver((*[]gamePlayer)(l), data) }
func (l *itemList) UnmarshalJSON(data []byte) error   { return decodeOver((*[]gameItem)(l), data) }
func (l *eventList) UnmarshalJSON(data []byte) error  { return decodeOver((*[]gameEvent)(l), data) }
