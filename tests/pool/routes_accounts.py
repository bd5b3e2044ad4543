"""Accounts of the development pool: sign-up, log-in (one API key per log-in)
and the account record.

Controls:
  add_account {"email","password","name"?,"confirmed"?,"balance"?}  an account, confirmed unless told
  confirm     {"email"}                                             confirms an account
  accounts    {}                                                    every account with its keys
"""
import secrets

from pool_server import json_reply, detail


def account_for_key(pool, req):
    """The account whose key the request carries, or None."""
    key = next((v for k, v in req.headers.items() if k.lower() == "x-api-key"), "")
    if not key:
        return None
    email = pool.state["account_keys"].get(key)
    return pool.state["accounts"].get(email) if email else None


def register(pool):
    def reset():
        pool.state["accounts"] = {}      # email -> {"email","password","name","confirmed","balance","keys"}
        pool.state["account_keys"] = {}  # api key -> email
    pool.on_reset(reset)

    def add_account(email, password, name="", confirmed=True, balance=0.0):
        pool.state["accounts"][email] = {"email": email, "password": password, "name": name,
                                         "confirmed": confirmed, "balance": balance, "keys": []}
        return pool.state["accounts"][email]

    def signup(pool_, req):
        body = req.json()
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("email", "name", "password")):
            return detail("email, name and password are required", 422)
        if "@" not in body["email"]:
            return detail("That is not an e-mail address.", 422)
        if len(body["password"]) < 8:
            return detail("The password needs at least 8 characters.", 422)
        with pool.lock:
            if body["email"] in pool.state["accounts"]:
                return detail("An account with this e-mail already exists.", 409)
            add_account(body["email"], body["password"], body["name"], confirmed=False)
        return json_reply({"ok": True, "message": "Check your mail to confirm your account."})

    def token(pool_, req):
        body = req.json()
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("email", "name", "password")):
            return detail("email, name and password are required", 422)
        with pool.lock:
            account = pool.state["accounts"].get(body["email"])
            if account is None or account["password"] != body["password"]:
                return detail("Wrong e-mail or password.", 401)
            if not account["confirmed"]:
                return detail("Please confirm your email first: we sent you a link.", 403)
            key = "ck_" + secrets.token_urlsafe(24)
            account["keys"].append({"key": key, "pc": body["name"]})
            pool.state["account_keys"][key] = account["email"]
            answer = {"api_key": key}
            if account["name"]:
                answer["name"] = account["name"]
        return json_reply(answer)

    def me(pool_, req):
        with pool.lock:
            account = account_for_key(pool, req)
            if account is None:
                return detail("Invalid or missing API key.", 401)
            return json_reply({"email": account["email"], "name": account["name"],
                               "balance": account["balance"], "confirmed": account["confirmed"]})

    pool.route("POST", r"/api/auth/signup", signup)
    pool.route("POST", r"/api/auth/token", token)
    pool.route("GET", r"/api/me", me)

    pool.control("add_account", lambda p, body: bool(add_account(
        body["email"], body["password"], body.get("name", ""), body.get("confirmed", True),
        body.get("balance", 0.0))))

    def confirm(p, body):
        account = pool.state["accounts"].get(body["email"])
        if account:
            account["confirmed"] = True
        return account is not None
    pool.control("confirm", confirm)
    pool.control("accounts", lambda p, body: pool.state["accounts"])
