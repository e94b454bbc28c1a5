"""Stand-in for the MetaTrader5 package, written to the package's documented shapes.

What the real package returns, this returns too: named tuples with the package's field
names in its order, a numpy structured array for rates (unsigned tick and real volumes),
(code, text) pairs from last_error(), and order_send results that carry their request as
a TradeRequest. Behind it sits one of two accounts:

* a small in-memory account (the default): two symbols whose bars come from the CSV file
  named by ORVIK_STANDIN_BARS ("open,high,low,close" rows, the last one the bar still
  forming; a gentle wave without one), market orders that open and close positions, and
  deals for every fill. ORVIK_STANDIN_ORDERS names a file that receives every order_send
  request as one JSON line. ORVIK_STANDIN_STALL names a function that never returns.
  ORVIK_STANDIN_IMPORT_SECONDS makes the import itself take that long, as a heavy
  package's first import does on a cold, busy machine.
* the test process's simulated terminal, when ORVIK_STANDIN_SIM is "host:port" on the
  loopback: every call is sent there as a request line and the answer is dressed in the
  package's shapes, so a test steers the market while the bot reads it through the worker.

It prints a line on standard output at initialize, as some packages do, to prove that
the worker's answers cannot be mixed up with such output.
"""

import collections
import datetime
import json
import math
import os
import socket
import sys
import threading
import time

import numpy

time.sleep(float(os.environ.get("ORVIK_STANDIN_IMPORT_SECONDS", "0")))

__version__ = "5.0.45-standin"
__author__ = "Orvik tests"

# --- constants, with the package's documented values ---------------------------------------
TIMEFRAME_M1, TIMEFRAME_M5, TIMEFRAME_M15, TIMEFRAME_M30 = 1, 5, 15, 30
TIMEFRAME_H1, TIMEFRAME_H4, TIMEFRAME_D1 = 16385, 16388, 16408
ORDER_TYPE_BUY, ORDER_TYPE_SELL = 0, 1
POSITION_TYPE_BUY, POSITION_TYPE_SELL = 0, 1
TRADE_ACTION_DEAL = 1
ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN = 0, 1, 2
ORDER_TIME_GTC = 0
TRADE_RETCODE_DONE = 10009
TRADE_RETCODE_INVALID = 10013
TRADE_RETCODE_INVALID_VOLUME = 10014
TRADE_RETCODE_POSITION_CLOSED = 10036
DEAL_ENTRY_IN, DEAL_ENTRY_OUT = 0, 1
RES_S_OK = 1
RES_E_INVALID_PARAMS = -2
RES_E_NOT_FOUND = -4
RES_E_INTERNAL_FAIL_INIT = -10003

_TIMEFRAME_SECONDS = {1: 60, 5: 300, 15: 900, 30: 1800, 16385: 3600, 16388: 14400, 16408: 86400}

# --- record shapes -------------------------------------------------------------------------
AccountInfo = collections.namedtuple("AccountInfo", [
    "login", "trade_mode", "leverage", "limit_orders", "margin_so_mode", "trade_allowed", "trade_expert",
    "margin_mode", "currency_digits", "fifo_close", "balance", "credit", "profit", "equity", "margin",
    "margin_free", "margin_level", "margin_so_call", "margin_so_so", "margin_initial", "margin_maintenance",
    "assets", "liabilities", "commission_blocked", "name", "server", "currency", "company"])
TerminalInfo = collections.namedtuple("TerminalInfo", [
    "community_account", "community_connection", "connected", "dlls_allowed", "trade_allowed",
    "tradeapi_disabled", "email_enabled", "ftp_enabled", "notifications_enabled", "mqid", "build", "maxbars",
    "codepage", "ping_last", "community_balance", "retransmission", "company", "name", "language", "path",
    "data_path", "commondata_path"])
SymbolInfo = collections.namedtuple("SymbolInfo", [
    "custom", "chart_mode", "select", "visible", "session_deals", "session_buy_orders", "session_sell_orders",
    "volume", "volumehigh", "volumelow", "time", "digits", "spread", "spread_float", "ticks_bookdepth",
    "trade_calc_mode", "trade_mode", "start_time", "expiration_time", "trade_stops_level", "trade_freeze_level",
    "trade_exemode", "swap_mode", "swap_rollover3days", "margin_hedged_use_leg", "expiration_mode",
    "filling_mode", "order_mode", "order_gtc_mode", "option_mode", "option_right", "bid", "bidhigh", "bidlow",
    "ask", "askhigh", "asklow", "last", "lasthigh", "lastlow", "volume_real", "point", "trade_tick_value",
    "trade_tick_size", "trade_contract_size", "volume_min", "volume_max", "volume_step", "volume_limit",
    "swap_long", "swap_short", "margin_initial", "margin_maintenance", "currency_base", "currency_profit",
    "currency_margin", "description", "path", "name"])
Tick = collections.namedtuple("Tick", ["time", "bid", "ask", "last", "volume", "time_msc", "flags", "volume_real"])
TradePosition = collections.namedtuple("TradePosition", [
    "ticket", "time", "time_msc", "time_update", "time_update_msc", "type", "magic", "identifier", "reason",
    "volume", "price_open", "sl", "tp", "price_current", "swap", "profit", "symbol", "comment", "external_id"])
TradeOrder = collections.namedtuple("TradeOrder", [
    "ticket", "time_setup", "time_setup_msc", "time_done", "time_done_msc", "time_expiration", "type",
    "type_time", "type_filling", "state", "magic", "position_id", "position_by_id", "reason", "volume_initial",
    "volume_current", "price_open", "sl", "tp", "price_current", "price_stoplimit", "symbol", "comment",
    "external_id"])
TradeDeal = collections.namedtuple("TradeDeal", [
    "ticket", "order", "time", "time_msc", "type", "entry", "magic", "position_id", "reason", "volume", "price",
    "commission", "swap", "profit", "fee", "symbol", "comment", "external_id"])
TradeRequest = collections.namedtuple("TradeRequest", [
    "action", "magic", "order", "symbol", "volume", "price", "stoplimit", "sl", "tp", "deviation", "type",
    "type_filling", "type_time", "expiration", "comment", "position", "position_by"])
OrderSendResult = collections.namedtuple("OrderSendResult", [
    "retcode", "deal", "order", "volume", "price", "bid", "ask", "comment", "request_id", "retcode_external",
    "request"])

RATES_DTYPE = numpy.dtype([("time", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
                           ("tick_volume", "<u8"), ("spread", "<i4"), ("real_volume", "<u8")])

_lock = threading.Lock()
_last_error = (RES_S_OK, "Success")


def _set_error(code, text):
    global _last_error
    _last_error = (code, text)


def last_error():
    if _remote is not None:
        return tuple(_remote.call("last_error"))
    return _last_error


def _stall(name):
    if os.environ.get("ORVIK_STANDIN_STALL") == name:
        sys.stderr.write("stalling %s\n" % name)
        sys.stderr.flush()
        while True:
            time.sleep(3600)


def _seconds(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        return int(value.timestamp())
    return int(value)


def _rates(rows):
    return numpy.array([tuple(0 if r.get(name) is None else r.get(name) for name in RATES_DTYPE.names)
                        for r in rows], dtype=RATES_DTYPE)


# --- the simulated terminal of the test process --------------------------------------------

class _Remote:
    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        if host not in ("127.0.0.1", "localhost", "::1"):
            raise RuntimeError("ORVIK_STANDIN_SIM must name a loopback address")
        self._sock = socket.create_connection((host, int(port)))
        self._file = self._sock.makefile("rb")
        self._id = 0
        self._shapes = {}

    def call(self, method, **params):
        self._id += 1
        line = json.dumps({"id": self._id, "method": "mt5." + method, "params": params}) + "\n"
        self._sock.sendall(line.encode("ascii"))
        answer = json.loads(self._file.readline())
        if "error" in answer and answer["error"]:
            raise RuntimeError(answer["error"])
        return answer.get("result")

    def shape(self, name, obj):
        """The package's named tuple for an object the simulated terminal answered."""
        if obj is None:
            return None
        fields = tuple(obj.keys())
        key = (name, fields)
        if key not in self._shapes:
            self._shapes[key] = collections.namedtuple(name, fields)
        values = [self.shape("TradeRequest", v) if k == "request" and isinstance(v, dict) else v
                  for k, v in obj.items()]
        return self._shapes[key](*values)

    def shapes(self, name, items):
        return None if items is None else tuple(self.shape(name, x) for x in items)


_remote = _Remote(os.environ["ORVIK_STANDIN_SIM"]) if os.environ.get("ORVIK_STANDIN_SIM") else None


# --- the in-memory account -----------------------------------------------------------------

def _load_bars():
    path = os.environ.get("ORVIK_STANDIN_BARS")
    rows = []
    if path:
        with open(path) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) < 4:
                    continue
                try:
                    rows.append(tuple(float(x) for x in parts[:4]))
                except ValueError:
                    continue  # a header line
    if not rows:
        price = 2800.0
        for i in range(600):
            o = price
            price = round(2800.0 + 6.0 * math.sin(i / 9.0), 2)  # prices on the symbol's 2 digits
            rows.append((o, round(max(o, price) + 0.4, 2), round(min(o, price) - 0.4, 2), price))
    return rows


class _Account:
    SYMBOLS = {
        "Crash 500 Index": dict(point=0.01, digits=2, spread=30, volume_min=0.2, volume_step=0.01,
                                volume_max=50.0, stops=10, filling=3),
        "EURUSD": dict(point=0.00001, digits=5, spread=12, volume_min=0.01, volume_step=0.01,
                       volume_max=100.0, stops=0, filling=1),
    }

    def __init__(self):
        self.initialized = False
        self.bars = _load_bars()
        self.bar_array = numpy.array(self.bars, dtype=numpy.float64)
        self.balance = 10000.0
        self.positions = []
        self.deals = []
        self.next_ticket = 7000001
        self.selected = {"Crash 500 Index"}

    def now(self):
        return int(time.time())

    def bid(self, symbol):
        close = self.bars[-1][3]
        return close if symbol == "Crash 500 Index" else round(1.08 + close / 1e6, 5)

    def ask(self, symbol):
        s = self.SYMBOLS[symbol]
        return round(self.bid(symbol) + s["spread"] * s["point"], s["digits"])

    def profit(self, p):
        price = self.bid(p["symbol"]) if p["type"] == POSITION_TYPE_BUY else self.ask(p["symbol"])
        sign = 1.0 if p["type"] == POSITION_TYPE_BUY else -1.0
        return round(sign * (price - p["price_open"]) * p["volume"], 2)


_account = _Account()


def _need_init():
    if _remote is None and not _account.initialized:
        _set_error(RES_E_INTERNAL_FAIL_INIT, "IPC initialize failed, MetaTrader 5 x64 not found")
        return True
    return False


def initialize(path=None, login=None, password=None, server=None, timeout=None, portable=False):
    _stall("initialize")
    print("MetaTrader5 stand-in: initialize")  # some packages print; it must not reach the bot
    if _remote is not None:
        params = {k: v for k, v in (("path", path), ("login", login), ("password", password), ("server", server))
                  if v is not None}
        return bool(_remote.call("initialize", **params))
    if login is not None and login != 80012345:
        _set_error(-6, "Terminal: Authorization failed")
        return False
    _account.initialized = True
    _set_error(RES_S_OK, "Success")
    return True


def shutdown():
    if _remote is not None:
        return _remote.call("shutdown")
    _account.initialized = False
    return True


def version():
    return (500, 4321, "15 Dec 2026")


def terminal_info():
    if _remote is not None:
        return _remote.shape("TerminalInfo", _remote.call("terminal_info"))
    if _need_init():
        return None
    return TerminalInfo(False, False, True, False, True, False, False, False, False, 0, 4321, 100000, 0, 1500, 0.0,
                        0.0, "Stand-in Markets Ltd", "MetaTrader 5 stand-in", "English", "C:\\MT5",
                        "C:\\MT5\\data", "C:\\MT5\\common")


def account_info():
    _stall("account_info")
    if _remote is not None:
        return _remote.shape("AccountInfo", _remote.call("account_info"))
    if _need_init():
        return None
    profit = round(sum(_account.profit(p) for p in _account.positions), 2)
    equity = round(_account.balance + profit, 2)
    return AccountInfo(80012345, 0, 500, 200, 0, True, True, 2, 2, False, _account.balance, 0.0, profit, equity,
                       0.0, equity, 0.0, 50.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, "Stand-in Trader", "StandIn-Demo",
                       "USD", "Stand-in Markets Ltd")


def _symbol_tuple(symbol):
    s = _account.SYMBOLS[symbol]
    visible = symbol in _account.selected
    bid, ask = _account.bid(symbol), _account.ask(symbol)
    return SymbolInfo(False, 0, visible, visible, 0, 0, 0, 0, 0, 0, _account.now(), s["digits"], s["spread"], True,
                      0, 0, 4, 0, 0, s["stops"], 0, 2, 0, 3, False, 15, s["filling"], 127, 0, 0, 0, bid, bid, bid,
                      ask, ask, ask, 0.0, 0.0, 0.0, 0.0, s["point"], 1.0, s["point"], 1.0, s["volume_min"],
                      s["volume_max"], s["volume_step"], 0.0, 0.0, 0.0, 0.0, 0.0, "USD", "USD", "USD",
                      symbol + " (stand-in)", "Stand-in\\" + symbol, symbol)


def symbols_get(group=None):
    if _remote is not None:
        return _remote.shapes("SymbolInfo", _remote.call("symbols_get"))
    if _need_init():
        return None
    return tuple(_symbol_tuple(name) for name in _account.SYMBOLS)


def symbol_info(symbol):
    if _remote is not None:
        return _remote.shape("SymbolInfo", _remote.call("symbol_info", symbol=symbol))
    if _need_init():
        return None
    if symbol not in _account.SYMBOLS:
        _set_error(RES_E_NOT_FOUND, "Terminal: Not found")
        return None
    return _symbol_tuple(symbol)


def symbol_select(symbol, enable=True):
    if _remote is not None:
        return bool(_remote.call("symbol_select", symbol=symbol, enable=bool(enable)))
    if _need_init() or symbol not in _account.SYMBOLS:
        return False
    (_account.selected.add if enable else _account.selected.discard)(symbol)
    return True


def symbol_info_tick(symbol):
    _stall("symbol_info_tick")
    if _remote is not None:
        return _remote.shape("Tick", _remote.call("symbol_info_tick", symbol=symbol))
    if _need_init() or symbol not in _account.selected:
        return None
    now = _account.now()
    return Tick(now, _account.bid(symbol), _account.ask(symbol), 0.0, 0, now * 1000, 6, 0.0)


def copy_rates_from_pos(symbol, timeframe, start_pos, count):
    _stall("copy_rates_from_pos")
    if _remote is not None:
        rows = _remote.call("copy_rates_from_pos", symbol=symbol, timeframe=int(timeframe), start=int(start_pos),
                            count=int(count))
        return None if rows is None else _rates(rows)
    if _need_init() or symbol not in _account.SYMBOLS or timeframe not in _TIMEFRAME_SECONDS:
        _set_error(RES_E_INVALID_PARAMS, "Terminal: Invalid params")
        return None
    step = _TIMEFRAME_SECONDS[timeframe]
    newest = _account.now() // step * step
    bars = _account.bar_array
    total = len(bars)
    end = max(0, total - int(start_pos))
    begin = max(0, end - int(count))
    # Built column by column, as the package hands over a ready array.
    out = numpy.zeros(end - begin, dtype=RATES_DTYPE)
    index = numpy.arange(begin, end)
    out["time"] = newest - (total - 1 - index) * step
    for column, name in enumerate(("open", "high", "low", "close")):
        out[name] = bars[begin:end, column]
    out["tick_volume"] = 2 ** 32 + index
    out["spread"] = _account.SYMBOLS[symbol]["spread"]
    return out


def copy_rates_range(symbol, timeframe, date_from, date_to):
    if _remote is not None:
        rows = _remote.call("copy_rates_range", symbol=symbol, timeframe=int(timeframe), start=_seconds(date_from),
                            stop=_seconds(date_to))
        return None if rows is None else _rates(rows)
    everything = copy_rates_from_pos(symbol, timeframe, 0, len(_account.bars))
    if everything is None:
        return None
    lo, hi = _seconds(date_from), _seconds(date_to)
    return everything[(everything["time"] >= lo) & (everything["time"] <= hi)]


def _position_tuple(p):
    return TradePosition(p["ticket"], p["time"], p["time"] * 1000, p["time"], p["time"] * 1000, p["type"],
                         p["magic"], p["ticket"], 3, p["volume"], p["price_open"], p["sl"], p["tp"],
                         _account.bid(p["symbol"]) if p["type"] == 0 else _account.ask(p["symbol"]), 0.0,
                         _account.profit(p), p["symbol"], p["comment"], "")


def positions_get(symbol=None, group=None, ticket=None):
    if _remote is not None:
        return _remote.shapes("TradePosition", _remote.call("positions_get", symbol=symbol or ""))
    if _need_init():
        return None
    return tuple(_position_tuple(p) for p in _account.positions if not symbol or p["symbol"] == symbol)


def orders_get(symbol=None, group=None, ticket=None):
    if _remote is not None:
        return _remote.shapes("TradeOrder", _remote.call("orders_get", symbol=symbol or ""))
    if _need_init():
        return None
    return ()


def history_deals_get(date_from, date_to, group=None):
    if _remote is not None:
        return _remote.shapes("TradeDeal", _remote.call("history_deals_get", date_from=_seconds(date_from),
                                                        date_to=_seconds(date_to)))
    if _need_init():
        return None
    lo, hi = _seconds(date_from), _seconds(date_to)
    return tuple(TradeDeal(**d) for d in _account.deals if lo <= d["time"] <= hi)


def _record_order(request):
    path = os.environ.get("ORVIK_STANDIN_ORDERS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(request, sort_keys=True) + "\n")


def order_send(request):
    _stall("order_send")  # before the order reaches the account: an order still in flight
    if _remote is not None:
        return _remote.shape("OrderSendResult", _remote.call("order_send", request=dict(request)))
    if _need_init():
        return None
    if not isinstance(request, dict):
        _set_error(RES_E_INVALID_PARAMS, 'Invalid "request" argument')
        return None
    with _lock:
        _record_order(request)
        full = TradeRequest(**{f: request.get(f, 0 if f not in ("symbol", "comment") else "")
                               for f in TradeRequest._fields})
        symbol = request.get("symbol", "")
        volume = float(request.get("volume", 0.0))

        def result(retcode, comment, deal=0, order=0, price=0.0):
            bid = _account.bid(symbol) if symbol in _account.SYMBOLS else 0.0
            ask = _account.ask(symbol) if symbol in _account.SYMBOLS else 0.0
            return OrderSendResult(retcode, deal, order, volume if deal else 0.0, price, bid, ask, comment,
                                   len(_account.deals) + 1, 0, full)

        if request.get("action") != TRADE_ACTION_DEAL or symbol not in _account.SYMBOLS:
            return result(TRADE_RETCODE_INVALID, "Invalid request")
        s = _account.SYMBOLS[symbol]
        if volume < s["volume_min"] or volume > s["volume_max"]:
            return result(TRADE_RETCODE_INVALID_VOLUME, "Invalid volume")
        side = int(request.get("type", 0))
        price = _account.ask(symbol) if side == ORDER_TYPE_BUY else _account.bid(symbol)
        now = _account.now()
        ticket = _account.next_ticket
        _account.next_ticket += 1
        magic = int(request.get("magic", 0))
        comment = str(request.get("comment", ""))
        position = int(request.get("position", 0) or 0)
        if position:
            held = [p for p in _account.positions if p["ticket"] == position]
            if not held:
                return result(TRADE_RETCODE_POSITION_CLOSED, "Position doesn't exist")
            p = held[0]
            profit = _account.profit(p)
            _account.positions.remove(p)
            _account.balance = round(_account.balance + profit, 2)
            entry, position_id = DEAL_ENTRY_OUT, p["ticket"]
        else:
            _account.positions.append(dict(ticket=ticket, time=now, type=side, magic=magic, volume=volume,
                                           price_open=price, sl=float(request.get("sl", 0.0)),
                                           tp=float(request.get("tp", 0.0)), symbol=symbol, comment=comment))
            profit, entry, position_id = 0.0, DEAL_ENTRY_IN, ticket
        _account.deals.append(dict(ticket=ticket, order=ticket, time=now, time_msc=now * 1000, type=side, entry=entry,
                                   magic=magic, position_id=position_id, reason=3, volume=volume, price=price,
                                   commission=0.0, swap=0.0, profit=profit, fee=0.0, symbol=symbol,
                                   comment=comment, external_id=""))
        return result(TRADE_RETCODE_DONE, "Request executed", deal=ticket, order=ticket, price=price)
